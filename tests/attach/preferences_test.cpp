// The DevTools auto-open edit: the text rewrite as a table.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/attach/preferences.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;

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

}  // namespace
