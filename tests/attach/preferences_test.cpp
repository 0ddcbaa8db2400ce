// The DevTools auto-open edit: the text rewrite as a table, then the files of a
// profile directory.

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

struct RewriteCase {
  const char* name;
  std::string input;
  std::optional<std::string> expected;  // nullopt: the file must stay as it is
};

TEST(PreferencesRewrite, Table) {
  const RewriteCase cases[] = {
      {"nested camel case, others kept in order, non-ASCII and slash as themselves",
       R"({ "zeta": 1, "devtools": { "preferences": { "autoOpenDevToolsForTabs": true, "x": [1, 2] } },)"
       " \"name\": \"caf\xC3\xA9/\xE6\xB5\x8B\xE8\xAF\x95\", \"alpha\": null }",
       R"({"zeta":1,"devtools":{"preferences":{"autoOpenDevToolsForTabs":false,"x":[1,2]}},)"
       "\"name\":\"caf\xC3\xA9/\xE6\xB5\x8B\xE8\xAF\x95\",\"alpha\":null}"},
      {"text true becomes text false", R"({"a":{"auto_open_devtools":"true"}})",
       R"({"a":{"auto_open_devtools":"false"}})"},
      {"any text becomes text false", R"({"Auto-Open.DevTools For Popups":"yes"})",
       R"({"Auto-Open.DevTools For Popups":"false"})"},
      {"non-text becomes boolean false, old value not walked",
       R"({"autoopendevtools":{"autoopendevtools":true},"AUTO_OPEN_DEVTOOLS_FOR_TABS":1})",
       R"({"autoopendevtools":false,"AUTO_OPEN_DEVTOOLS_FOR_TABS":false})"},
      {"array elements, at any depth", R"({"list":[1,{"AutoOpenDevTools":true},[{"auto open devtools":null}]]})",
       R"({"list":[1,{"AutoOpenDevTools":false},[{"auto open devtools":false}]]})"},
      {"already false is still rewritten, compactly", "{\n  \"autoopendevtools\" : false\n}\n",
       R"({"autoopendevtools":false})"},
      {"every match is switched, not just the first",
       R"({"a":{"autoopendevtools":true},"b":{"auto-open-devtools-for-popups":true}})",
       R"({"a":{"autoopendevtools":false},"b":{"auto-open-devtools-for-popups":false}})"},
      {"duplicate key: last value wins at the first place", R"({"autoopendevtools":true,"k":0,"autoopendevtools":1})",
       R"({"autoopendevtools":false,"k":0})"},
      {"numbers keep their exact text",
       R"({"autoopendevtools":true,"f":1.50,"e":1E5,"g":2.5e-7,"big":123456789012345678901234567890,)"
       R"("low":-9223372036854775809,"u":18446744073709551615,"i":-12,"z":-0.0,"t":13346789012345678})",
       R"({"autoopendevtools":false,"f":1.50,"e":1E5,"g":2.5e-7,"big":123456789012345678901234567890,)"
       R"("low":-9223372036854775809,"u":18446744073709551615,"i":-12,"z":-0.0,"t":13346789012345678})"},
      {"escapes: only what JSON needs, non-ASCII unescaped",
       R"({"s":"q\"b\\s\n\t\u0001\/\u00e9\ud83d\ude00","autoopendevtools":true})",
       "{\"s\":\"q\\\"b\\\\s\\n\\t\\u0001/\xC3\xA9\xF0\x9F\x98\x80\",\"autoopendevtools\":false}"},
      {"no matching key: untouched", R"({"devtools":{"autoopendevtoolsx":true,"open_devtools":true}})",
       std::nullopt},
      {"empty object: untouched", "{}", std::nullopt},
      {"invalid JSON: untouched", R"({"autoopendevtools":true)", std::nullopt},
      {"trailing text: untouched", R"({"autoopendevtools":true} x)", std::nullopt},
      {"top-level array: untouched", R"([{"autoopendevtools":true}])", std::nullopt},
      {"top-level text: untouched", R"("autoopendevtools")", std::nullopt},
      {"byte-order mark: not JSON text, untouched", "\xEF\xBB\xBF{\"autoopendevtools\":true}", std::nullopt},
      {"empty file: untouched", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attach::rewrite_preferences_text(c.input), c.expected);
  }
}

TEST(PreferencesRewrite, InvalidUtf8Propagates) {
  const std::string cases[] = {
      "{\"autoopendevtools\":true,\"s\":\"\xFF\"}",  // invalid start byte
      "{\"s\":\"\xC0\xAF\"}",                         // overlong form
      "{\"s\":\"\xED\xA0\x80\"}",                     // encoded surrogate
      "{\"s\":\"\xE4\xB8\"}",                         // cut short
      "{\"s\":\"\xF4\x90\x80\x80\"}",                 // above U+10FFFF
      "not json \xFF",                                // decoding comes before parsing
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(attach::rewrite_preferences_text(text), std::invalid_argument);
  }
}

TEST(PreferencesRewrite, NestingDeeperThanTheBrowserWritesIsLeftAlone) {
  const std::string deep = "{\"autoopendevtools\":true,\"x\":" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  EXPECT_EQ(attach::rewrite_preferences_text(deep), std::nullopt);
  const std::string fine = "{\"autoopendevtools\":true,\"x\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(attach::rewrite_preferences_text(fine), "{\"autoopendevtools\":false,\"x\":" + std::string(100, '[') +
                                                        std::string(100, ']') + "}");
}

TEST(PreferencesRewrite, KeyNormalisation) {
  EXPECT_EQ(attach::normalize_preference_key("Auto_Open-Dev.Tools For:Tabs!"), "autoopendevtoolsfortabs");
  EXPECT_EQ(attach::normalize_preference_key("Tab 42"), "tab42");
  // Full Unicode lowercasing: U+0130 becomes "i" plus a combining dot, which goes.
  EXPECT_EQ(attach::normalize_preference_key("\xC4\xB0x\xC3\x84"), "ix");
}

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
    EXPECT_EQ(std::string(e.what()), "Chrome 偏好文件不是有效的 UTF-8 文本: " +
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
