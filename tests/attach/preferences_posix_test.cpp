// The DevTools auto-open edit: the files of a profile directory (modes and
// symbolic links as POSIX has them).

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "attach/attach_fixtures.hpp"
#include "support/temp_home.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/attach/preferences.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
using attach_test::mode_of;
using attach_test::read_file;
using attach_test::write_file;

class PreferenceFiles : public ::testing::Test {
 protected:
  vorlane_test::TempHome home;
  std::filesystem::path profile = home.path() / "profile";
  const std::string with_key = "{\"devtools\": {\"autoOpenDevTools\": true}, \"n\": 1}";
  const std::string edited = R"({"devtools":{"autoOpenDevTools":false},"n":1})";
};

TEST_F(PreferenceFiles, DefaultAndProfileDirectoriesOnly) {
  write_file(profile / "Default" / "Preferences", with_key, 0600);
  write_file(profile / "Profile 1" / "Preferences", with_key);
  write_file(profile / "Profile Work" / "Preferences", with_key);
  write_file(profile / "Profile 2" / "Preferences", "{ \"other\" : true }");
  write_file(profile / "Profiles" / "Preferences", with_key);
  write_file(profile / "Other" / "Preferences", with_key);
  write_file(profile / "Profile 3", with_key);  // a file, not a directory
  std::filesystem::create_directories(profile / "Profile 4" / "Preferences");  // a directory: skipped

  attach::disable_auto_open_devtools(profile);

  EXPECT_EQ(read_file(profile / "Default" / "Preferences"), edited);
  EXPECT_EQ(mode_of(profile / "Default" / "Preferences"), 0600u);
  EXPECT_EQ(read_file(profile / "Profile 1" / "Preferences"), edited);
  EXPECT_EQ(read_file(profile / "Profile Work" / "Preferences"), edited);
  EXPECT_EQ(read_file(profile / "Profile 2" / "Preferences"), "{ \"other\" : true }");
  EXPECT_EQ(read_file(profile / "Profiles" / "Preferences"), with_key);
  EXPECT_EQ(read_file(profile / "Other" / "Preferences"), with_key);
  EXPECT_EQ(read_file(profile / "Profile 3"), with_key);
  // No temporary file is left beside an edited one.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(profile / "Default")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(PreferenceFiles, FreshProfileHasNothingToEdit) {
  std::filesystem::create_directories(profile);
  attach::disable_auto_open_devtools(profile);
  EXPECT_FALSE(std::filesystem::exists(profile / "Default"));
}

TEST_F(PreferenceFiles, InvalidUtf8InAnyFileStopsTheEditNamingTheFileAndTheOffset) {
  write_file(profile / "Default" / "Preferences", with_key);
  write_file(profile / "Profile 1" / "Preferences", "{\"s\":\"\xFF\"}");
  try {
    attach::disable_auto_open_devtools(profile);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Chrome 偏好文件不是有效的 UTF-8 文本：" +
                                         (profile / "Profile 1" / "Preferences").string() +
                                         "（偏移 6 处的字节 0xff）");
  }
}

// A browser's preferences are well under a megabyte; a file far larger is not
// the browser's and is left alone instead of being read and parsed whole.
TEST_F(PreferenceFiles, FileOverSixteenMegabytesIsSkipped) {
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  const std::string head = R"({"autoOpenDevTools":true,"pad":")";
  const std::string at_limit = head + std::string(kLimit - head.size() - 2, 'x') + "\"}";
  write_file(profile / "Profile 1" / "Preferences", at_limit);
  write_file(profile / "Profile 2" / "Preferences", at_limit + " ");

  attach::disable_auto_open_devtools(profile);

  const std::string edited_head = R"({"autoOpenDevTools":false,"pad":")";
  EXPECT_EQ(read_file(profile / "Profile 1" / "Preferences").substr(0, edited_head.size()), edited_head);
  EXPECT_TRUE(read_file(profile / "Profile 2" / "Preferences") == at_limit + " ") << "the file over the limit changed";
}

// A link is followed within the owned profile only: what it leads to outside
// belongs to someone else (a file of the person's, another profile).
TEST_F(PreferenceFiles, SymbolicLinkIsFollowedWithinTheProfileOnly) {
  const auto outside = home.path() / "shared-prefs.json";
  write_file(outside, with_key, 0640);
  std::filesystem::create_directories(profile / "Default");
  std::filesystem::create_symlink(outside, profile / "Default" / "Preferences");
  // Out through a linked directory, and out and back in by "..".
  write_file(home.path() / "elsewhere" / "Preferences", with_key);
  std::filesystem::create_directory_symlink(home.path() / "elsewhere", profile / "Profile Linked");
  write_file(profile / "Profile 2" / "Real", with_key, 0640);
  std::filesystem::create_symlink("../../profile/Profile 2/Real", profile / "Profile 2" / "Preferences");
  // Within the profile: the link stays and its target is edited.
  write_file(profile / "Shared" / "Preferences", with_key, 0640);
  std::filesystem::create_directories(profile / "Profile 3");
  std::filesystem::create_symlink("../Shared/Preferences", profile / "Profile 3" / "Preferences");
  // A dangling link is skipped and nothing is created in its place.
  std::filesystem::create_directories(profile / "Profile 1");
  std::filesystem::create_symlink(home.path() / "missing.json", profile / "Profile 1" / "Preferences");

  attach::disable_auto_open_devtools(profile);

  EXPECT_EQ(read_file(outside), with_key);
  EXPECT_EQ(read_file(home.path() / "elsewhere" / "Preferences"), with_key);
  EXPECT_EQ(read_file(profile / "Profile 2" / "Real"), edited);
  EXPECT_TRUE(std::filesystem::is_symlink(profile / "Profile 3" / "Preferences"));
  EXPECT_EQ(read_file(profile / "Shared" / "Preferences"), edited);
  EXPECT_EQ(mode_of(profile / "Shared" / "Preferences"), 0640u);
  EXPECT_TRUE(std::filesystem::is_symlink(profile / "Profile 1" / "Preferences"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "missing.json"));
}

}  // namespace
