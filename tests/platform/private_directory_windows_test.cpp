// The owned profile's folder on Windows: full control for the user, SYSTEM and
// the Administrators only, nothing inherited from the parent.

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/private_directory.hpp"

namespace {

namespace fs = std::filesystem;

std::wstring sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring out = text;
  ::LocalFree(text);
  return out;
}

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buffer[512];
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  ::CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

struct Dacl {
  bool is_protected = false;
  std::set<std::wstring> granted;  // SIDs with an allow entry
  std::set<std::wstring> full_control;
};

Dacl dacl_of(const fs::path& dir) {
  Dacl out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no security information";
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  out.is_protected = control & SE_DACL_PROTECTED;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    const std::wstring sid = sid_text(const_cast<DWORD*>(&allowed->SidStart));
    out.granted.insert(sid);
    if ((allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS &&
        (header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) == (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))
      out.full_control.insert(sid);
  }
  ::LocalFree(descriptor);
  return out;
}

class WindowsPrivateDirectory : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(parent_); }
  void TearDown() override { fs::remove_all(parent_); }
  const fs::path parent_ =
      fs::temp_directory_path() / fs::path(L"vorlane-private-\u00fc" + std::to_wstring(::GetCurrentProcessId()));
  const std::set<std::wstring> allowed_ = {current_user_sid(), L"S-1-5-18", L"S-1-5-32-544"};
};

// A folder made the usual way lets everyone read it; the owned profile lets no one but these.
TEST_F(WindowsPrivateDirectory, NoOneButTheUserSystemAndAdministratorsMayEnter) {
  const fs::path dir = parent_ / L"amazon-rufus-9222";
  ASSERT_TRUE(platform::create_private_directory(dir));
  EXPECT_FALSE(platform::create_private_directory(dir));
  EXPECT_THROW(platform::create_private_directory(parent_ / L"missing" / L"x"), fs::filesystem_error);
  const Dacl dacl = dacl_of(dir);
  EXPECT_TRUE(dacl.full_control.contains(current_user_sid()));
  for (const auto& sid : dacl.granted) EXPECT_TRUE(allowed_.contains(sid)) << "also granted to " << sid.c_str();
}

// Wine keeps only what Unix permission bits can say of a DACL.
class WindowsOnlyPrivateDirectory : public WindowsPrivateDirectory {};
TEST_F(WindowsOnlyPrivateDirectory, AProtectedDaclOfTheUserSystemAndAdministrators) {
  const fs::path dir = parent_ / L"amazon-rufus-9222";
  ASSERT_TRUE(platform::create_private_directory(dir));
  const Dacl dacl = dacl_of(dir);
  EXPECT_TRUE(dacl.is_protected) << "inherits from its parent";
  EXPECT_EQ(dacl.granted, allowed_);
  EXPECT_EQ(dacl.full_control, allowed_);
}

// A home folder deep enough that the profile's path passes 260 characters
// (MAX_PATH): the long form of each path reaches it all the same. Wine has no
// such limit, hence Windows only.
TEST_F(WindowsOnlyPrivateDirectory, AFolderPastTheOldPathLimitIsMade) {
  const auto long_form = [](const fs::path& path) {
    return L"\\\\?\\" + fs::absolute(path).make_preferred().wstring();
  };
  std::vector<fs::path> levels;
  fs::path deep = parent_;
  while (deep.native().size() < 300) {
    deep /= std::wstring(60, L'd');
    ASSERT_TRUE(::CreateDirectoryW(long_form(deep).c_str(), nullptr)) << ::GetLastError();
    levels.push_back(deep);
  }
  const fs::path dir = deep / L"amazon-rufus-9222";
  EXPECT_TRUE(platform::create_private_directory(dir));
  EXPECT_FALSE(platform::create_private_directory(dir));
  const DWORD attributes = ::GetFileAttributesW(long_form(dir).c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
  ::RemoveDirectoryW(long_form(dir).c_str());
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) ::RemoveDirectoryW(long_form(*level).c_str());
}

}  // namespace
