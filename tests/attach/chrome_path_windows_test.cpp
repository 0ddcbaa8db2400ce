// The browser's path on Windows: an explicit C:\ path as given, install
// folders with backslashes only, names in UTF-8.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/win32_text.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
namespace fs = std::filesystem;
using platform::win32::utf8_from_wide;

class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t old[32768];
    const DWORD size = ::GetEnvironmentVariableW(name, old, 32768);
    if (size > 0 && size < 32768) old_ = std::wstring(old, size);
    ::SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

class WindowsChromePath : public testing::Test {
 protected:
  void SetUp() override {
    box_ = fs::temp_directory_path() / fs::path(L"vorlane chrome " + std::to_wstring(::GetCurrentProcessId()));
    fs::create_directories(box_);
  }
  void TearDown() override { fs::remove_all(box_); }
  fs::path make_exe(const fs::path& relative) {
    const fs::path file = box_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "MZ";
    return file;
  }
  fs::path box_;
};

TEST_F(WindowsChromePath, AnExplicitDrivePathIsUsedAsGiven) {
  ScopedEnv path(L"PATH", L"");
  // ASCII, and not: a drive path is never taken for a bare name, nor its name mangled.
  for (const fs::path& relative : {fs::path(L"Program Files\\Google\\Chrome\\Application\\chrome.exe"),
                                   fs::path(L"Zo\u00eb\\\u4e2d\\chrome.exe")}) {
    const std::string chrome = utf8_from_wide(make_exe(relative).wstring());
    ASSERT_EQ(chrome.substr(1, 2), ":\\");
    EXPECT_EQ(attach::resolve_chrome_path(chrome), chrome);
    EXPECT_EQ(attach::find_chrome_path(chrome).rule, attach::ChromePathRule::explicit_path);
  }
}

TEST_F(WindowsChromePath, InstallFoldersGiveOneKindOfSeparator) {
  make_exe(L"Lo\u00e7al\\Google\\Chrome\\Application\\chrome.exe");
  ScopedEnv path(L"PATH", (box_ / L"empty").wstring());
  ScopedEnv pf(L"ProgramFiles", (box_ / L"none").wstring());
  ScopedEnv pf86(L"ProgramFiles(x86)", L"");
  ScopedEnv local(L"LOCALAPPDATA", (box_ / L"Lo\u00e7al").wstring());
  const auto found = attach::find_chrome_path(std::nullopt);
  EXPECT_EQ(found.path, utf8_from_wide((box_ / L"Lo\u00e7al").wstring()) + "\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(found.path.find('/'), std::string::npos) << found.path;
  EXPECT_EQ(found.source, "LOCALAPPDATA");
}

}  // namespace
