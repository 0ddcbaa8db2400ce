// The DevTools auto-open edit on Windows: a profile under a folder with
// non-ASCII letters, every "Profile *" of it, the non-UTF-8 message's path.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/files.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

class WindowsPreferenceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / (L"vorlane-prefs-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                         std::to_wstring(::GetTickCount64()));
    profile_ = base_ / platform::path_from_utf8("Jürgen 张") / "amazon-rufus-9222";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_, profile_;
};

TEST_F(WindowsPreferenceFiles, EveryProfileOfAProfileUnderANonAsciiFolderIsEdited) {
  const std::string with_key = R"({"devtools":{"preferences":{"autoOpenDevToolsForTabs":true}}})";
  const std::string edited = R"({"devtools":{"preferences":{"autoOpenDevToolsForTabs":false}}})";
  put(profile_ / "Default" / "Preferences", with_key);
  put(profile_ / "Profile 1" / "Preferences", with_key);
  put(profile_ / platform::path_from_utf8("Profile 工作") / "Preferences", with_key);

  attach::disable_auto_open_devtools(profile_);

  EXPECT_EQ(platform::read_file(profile_ / "Default" / "Preferences"), edited);
  EXPECT_EQ(platform::read_file(profile_ / "Profile 1" / "Preferences"), edited);
  EXPECT_EQ(platform::read_file(profile_ / L"Profile \u5de5\u4f5c" / "Preferences"), edited);
}

TEST_F(WindowsPreferenceFiles, TheNotUtf8MessageNamesThePathInUtf8) {
  put(profile_ / "Default" / "Preferences", "{\"a\":\"\xff\"}");
  try {
    attach::disable_auto_open_devtools(profile_);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    const std::string shown = platform::utf8_from_path(profile_ / "Default" / "Preferences");
    EXPECT_NE(std::string(e.what()).find(shown), std::string::npos) << e.what();
    EXPECT_NE(shown.find("Jürgen 张"), std::string::npos);
  }
}

}  // namespace
