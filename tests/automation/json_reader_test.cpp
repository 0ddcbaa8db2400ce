// The client's JSON reader against nlohmann's own parser: the same document,
// or both refusing, over texts a browser or a page can send; and its key
// filter keeping exactly what the filtered parse of nlohmann keeps.
#include "automation/cdp/json_reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using automation::cdp::read_json;
using nlohmann::json;

TEST(JsonReader, ReadsWhatTheGeneralParserReads) {
  const std::string long_escaped = "\"" + std::string(3 << 20, 'a') + "\\\"\\n" + std::string(1 << 20, 'b') + "\"";
  const std::string cases[] = {
      R"({"id":1,"result":{"cookies":[{"name":"a","value":"b","expires":-1,"size":2.5}]}})",
      R"({"method":"Network.requestWillBeSent","params":{"request":{"url":"https://x/","headers":{"A":"1","A":"2"}}},"sessionId":"S"})",
      R"({"s":"\u00e9\u4e2d\ud83d\ude00 \" \\ \/ \b\f\n\r\t","k\u0041":null,"e":[],"o":{}})",
      R"([1,-0,-1,9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616,1.5e3,-2E-2,0.1])",
      "  \t\r\n{\"a\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]} \n",
      "\xEF\xBB\xBF{\"tabId\":\"T1\"}",
      "{\"a\":1}\0garbage",
      "{\"a\":" + long_escaped + "}",
      "\"caf\xC3\xA9\"",
      "true",
      // Refused by both.
      "", " ", "{", "{\"a\":}", "{\"a\":1,}", "[1,]", "{\"a\":1} x", "01", "1.", "-", "1e400", "[1e999]", "\"\\ud800\"",
      "\"a\x01\"", "\"\xC3\"", "\"\xED\xA0\x80\"", "\"\xC0\xAF\"", "{'a':1}", "// c\n{}", "\xEF\xBB{}", "nul", "[\"a\"\"b\"]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size() > 80 ? text.substr(0, 80) + "..." : text);
    const json expected = json::parse(text, nullptr, /*allow_exceptions=*/false);
    const auto got = read_json(text);
    if (expected.is_discarded()) {
      EXPECT_FALSE(got.has_value()) << got->dump();
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, expected);
    }
  }
}

TEST(JsonReader, AKeyFilterSkipsTheValuesOfRefusedKeysAtTheirDepth) {
  const std::string text =
      R"({"id":3,"result":{"cookies":[{"name":"a","value":"big","extra":{"deep":[1,{"x":2}]}},{"name":"b","z":[[]]}],)"
      R"("skip":{"cookies":"no"}},"skip":[{"name":1}],"name":"top"})";
  // Keys kept: the message's id and result, result's cookies, and each cookie's name.
  const auto keep = [](int depth, const std::string& key) {
    return depth == 1 ? key == "id" || key == "result" : depth == 2 ? key == "cookies" : key == "name";
  };
  const json expected = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
    return event != json::parse_event_t::key || keep(depth, parsed.get<std::string>());
  });
  const auto got = read_json(text, {.keep_key = keep});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(got->dump(), R"({"id":3,"result":{"cookies":[{"name":"a"},{"name":"b"}]}})");
}

TEST(JsonReader, NumbersHeldAsDoublesAreAlsoGivenAsWritten) {
  std::vector<std::string> seen;
  const auto got = read_json(R"({"a":1.50,"b":[2e0],"c":18446744073709551616,"d":7})",
                             {.on_float_text = [&](int depth, const std::string& key, std::string_view text) {
                               seen.push_back(std::to_string(depth) + key + "=" + std::string(text));
                             }});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"1a=1.50", "2=2e0", "1c=18446744073709551616"}));
}

}  // namespace
