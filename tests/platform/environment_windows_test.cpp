// The environment read wide, the home folder, and the command search with
// PATH and PATHEXT on Windows.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/environment.hpp"
#include "platform/win32_text.hpp"

namespace {

namespace fs = std::filesystem;
using platform::win32::utf8_from_wide;

class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t old[32768];
    const DWORD size = ::GetEnvironmentVariableW(name, old, 32768);
    if (size > 0 && size < 32768) old_ = std::wstring(old, size);
    ::SetEnvironmentVariableW(name, value);
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

class WindowsEnvironment : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path(L"vorlane-env-Zo\u00eb \u4e2d" + std::to_wstring(::GetCurrentProcessId()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string utf8(const fs::path& path) const { return utf8_from_wide(path.wstring()); }
  fs::path dir_;
};

TEST_F(WindowsEnvironment, ReadsVariablesAsUtf8AndTellsUnsetFromEmpty) {
  {
    ScopedEnv value(L"VORLANE_TEST_VAR", L"Zo\u00eb \u4e2d\u6587");
    EXPECT_EQ(platform::get_env("VORLANE_TEST_VAR"), "Zoë 中文");
  }
  {
    ScopedEnv value(L"VORLANE_TEST_VAR", L"");
    EXPECT_EQ(platform::get_env("VORLANE_TEST_VAR"), std::string());
  }
  ScopedEnv unset(L"VORLANE_TEST_VAR", nullptr);
  EXPECT_EQ(platform::get_env("VORLANE_TEST_VAR"), std::nullopt);
}

TEST_F(WindowsEnvironment, HomeIsTheUserProfileElseTheKnownProfileFolder) {
  {
    ScopedEnv profile(L"USERPROFILE", dir_.wstring().c_str());
    EXPECT_EQ(platform::home_directory(), dir_);
    EXPECT_EQ(platform::expand_user("~"), utf8(dir_));
    EXPECT_EQ(platform::expand_user("~\\browsers\\chrome.exe"), utf8(dir_ / L"browsers\\chrome.exe"));
    EXPECT_EQ(platform::expand_user("~/x"), utf8(dir_) + "/x");
    EXPECT_EQ(platform::expand_user("~other\\x"), "~other\\x");
    EXPECT_EQ(platform::expand_user("C:\\~"), "C:\\~");
  }
  {
    ScopedEnv root(L"USERPROFILE", L"C:\\");
    EXPECT_EQ(platform::expand_user("~"), "C:\\");
    EXPECT_EQ(platform::expand_user("~\\x"), "C:\\x");
  }
  ScopedEnv unset(L"USERPROFILE", nullptr);
  const fs::path known = platform::home_directory();
  EXPECT_FALSE(known.empty());
  EXPECT_TRUE(known.is_absolute()) << known;
}

TEST_F(WindowsEnvironment, FindsCommandsOnPathWithPathext) {
  fs::create_directories(dir_ / L"a");
  fs::create_directories(dir_ / L"b");
  fs::create_directories(dir_ / L"b" / L"chrome.exe");  // a folder is no command
  std::ofstream(dir_ / L"a" / L"chrome.exe") << "MZ";
  std::ofstream(dir_ / L"b" / L"msedge.CMD") << "@echo off";
  const std::wstring path = L"\"" + (dir_ / L"b").wstring() + L"\";;" + (dir_ / L"a").wstring();
  ScopedEnv search(L"PATH", path.c_str());
  ScopedEnv extensions(L"PATHEXT", L".COM;.EXE;.CMD");
  EXPECT_EQ(platform::find_executable("chrome.exe"), utf8(dir_ / L"a" / L"chrome.exe"));
  EXPECT_EQ(platform::find_executable("chrome"), utf8(dir_ / L"a" / L"chrome.EXE"));
  EXPECT_EQ(platform::find_executable("msedge"), utf8(dir_ / L"b" / L"msedge.CMD"));
  EXPECT_EQ(platform::find_executable("google-chrome"), std::nullopt);
  EXPECT_EQ(platform::find_executable(utf8(dir_ / L"a" / L"chrome")), utf8(dir_ / L"a" / L"chrome.EXE"));
}

}  // namespace
