// The owned profile's folder on Windows: full control for the user, SYSTEM and
// the Administrators only, nothing inherited from the parent.

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <set>
#include <string>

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

TEST(WindowsPrivateDirectory, GivesTheUserSystemAndAdministratorsAloneFullControl) {
  const fs::path parent = fs::temp_directory_path() / fs::path(L"vorlane-private-\u00fc" + std::to_wstring(::GetCurrentProcessId()));
  fs::create_directories(parent);
  const fs::path dir = parent / L"amazon-rufus-9222";
  ASSERT_TRUE(platform::create_private_directory(dir));
  EXPECT_FALSE(platform::create_private_directory(dir));
  EXPECT_THROW(platform::create_private_directory(parent / L"missing" / L"x"), fs::filesystem_error);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherits from its parent";
  ASSERT_NE(dacl, nullptr);
  std::set<std::wstring> granted;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
    EXPECT_EQ(header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    granted.insert(sid_text(const_cast<DWORD*>(&allowed->SidStart)));
  }
  ::LocalFree(descriptor);
  EXPECT_EQ(granted, (std::set<std::wstring>{current_user_sid(), L"S-1-5-18", L"S-1-5-32-544"}));
  fs::remove_all(parent);
}

}  // namespace
