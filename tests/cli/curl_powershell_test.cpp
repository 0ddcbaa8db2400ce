// The curl command for PowerShell, as a pure function on every platform: the
// quoting table, and the command read back under the rules that decide what
// curl.exe receives (PowerShell's single quotes, Windows PowerShell 5.1's
// unescaped native arguments, the C runtime's splitting, curl's -H @file).

#include "cli/curl_export.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/powershell_reading.hpp"

namespace vorlane::cli {
namespace {

using vorlane_test::run_in_powershell;
using vorlane_test::CurlExeReceives;

TEST(PowerShellQuote, DoublesEveryQuotePowerShellEndsAStringAt) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", "'it''s'"},
      {"''", "''''''"},
      {"$env:PATH `n $(calc) \"x\" @'", "'$env:PATH `n $(calc) \"x\" @'''"},  // nothing else is special
      {"\u2018a\u2019 \u201Ab\u201B", "'\u2018\u2018a\u2019\u2019 \u201A\u201Ab\u201B\u201B'"},
      {"\u201Cdouble\u201D 中文", "'\u201Cdouble\u201D 中文'"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& c : cases) EXPECT_EQ(powershell_quote(c.text), c.quoted) << c.text;
  EXPECT_THROW(powershell_quote(std::string("a\0b", 3)), std::invalid_argument);
}

TEST(PowerShellQuote, AnArgumentPassesOnlyWhenEveryPowerShellHandsItOverIntact) {
  const struct {
    std::string text;
    bool passes;
  } cases[] = {
      {"accept: */*", true},
      {"x-a: it's $ok `fine`", true},
      {"C:\\dir\\file", true},
      {"", false},                                   // 5.1 drops an empty argument
      {"sec-ch-ua: \"Chromium\";v=\"120\"", false},  // 5.1 loses the quotes
      {"x-path: C:\\dir\\", false},                   // the final backslash escapes 5.1's closing quote
      {"x-name: Größe", false},                       // curl.exe reads the ANSI code page
      {"x-tab: a\tb", false},
      {"x-line: a\rb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes_as_native_argument(c.text), c.passes) << c.text;
}

TEST(PowerShellCurlCommand, CurlExeGetsTheExactRequestWhateverItHolds) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string body;
    std::optional<std::string> body_bytes;
  };
  const Case cases[] = {
      {"plain headers, a JSON body", {{"accept", "*/*"}, {"content-type", "application/json"}},
       R"({"question":"what's in the box?","tabId":"1"})", {}},
      {"a header with quotes and one ending in a backslash",
       {{"sec-ch-ua", R"("Chromium";v="120", "Not?A_Brand";v="24")"}, {"x-path", "C:\\dir\\"}}, "{}", {}},
      {"text other than ASCII", {{"x-name", "Größe"}, {"accept", "*/*"}}, R"({"q":"这个包里有什么？’’"})", {}},
      {"quotes PowerShell ends strings at", {{"x-a", "it's ‘fine’"}}, "it's $(no) `expansion` ‚here‛ '@", {}},
      {"a body on two lines", {{"accept", "*/*"}}, "a\r\nb\n", {}},
      {"an empty body and an empty header", {{"x-empty", ""}}, "", {}},
      // A file carries what no argument can: a NUL byte too.
      {"bytes that are not UTF-8", {{"accept", "*/*"}}, "{\xEF\xBF\xBD}", std::string("{\xff\xe9\x00\x80}", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    amazon_rufus::domain::SeedRequestRecord record;
    record.request_url = "https://www.amazon.com/rufus/cl/streaming?x=[1]&y={2}&z='3'";
    record.request_headers = c.headers;
    record.request_headers["Host"] = "www.amazon.com";
    record.request_headers["Cookie"] = "recorded=dropped";
    record.request_body = c.body;
    record.request_body_bytes = c.body_bytes;
    const nlohmann::ordered_json state = {
        {"cookies", {{{"name", "session-token"}, {"value", "\"abc==\""}, {"domain", ".amazon.com"}, {"path", "/"}}}}};
    const std::string command = powershell_curl_command(record, state, 1'800'000'000);
    SCOPED_TRACE(command);
    const CurlExeReceives sent = run_in_powershell(command);
    EXPECT_EQ(sent.url, record.request_url);
    std::vector<std::string> expected;
    for (const auto& [name, value] : c.headers) expected.push_back(value.empty() ? name + ";" : name + ": " + value);
    expected.push_back("Cookie: session-token=\"abc==\"");
    EXPECT_EQ(sent.headers, expected);
    EXPECT_EQ(sent.body, c.body_bytes.value_or(c.body));
    // The temporary files it made are removed.
    EXPECT_NE(sent.removed.size(), 0u);
    EXPECT_EQ(command.find("curl "), std::string::npos) << "curl alone is Invoke-WebRequest in PowerShell 5.1";
    // ASCII only: a script file reads the same in any code page.
    EXPECT_TRUE(std::all_of(command.begin(), command.end(), [](char c) { return c > 0 && c < 0x7F; }));
  }
}

TEST(PowerShellCurlCommand, ReadableWherePlainAndRefusesWhatNoArgumentCarries) {
  amazon_rufus::domain::SeedRequestRecord record;
  record.request_url = "https://www.amazon.com/rufus/cl/streaming";
  record.request_headers = {{"accept", "*/*"}};
  record.request_body = R"({"q":"hi"})";
  EXPECT_EQ(powershell_curl_command(record, nlohmann::ordered_json::object(), 0),
            "$vorlaneBody = [IO.Path]::GetTempFileName()\n"
            "[IO.File]::WriteAllText($vorlaneBody, '{\"q\":\"hi\"}')\n"
            "curl.exe --globoff --url 'https://www.amazon.com/rufus/cl/streaming' `\n"
            "  -H 'accept: */*' `\n"
            "  --data-binary \"@$vorlaneBody\"\n"
            "Remove-Item -LiteralPath $vorlaneBody\n");
  record.request_url = "https://www.amazon.com/\"quoted\"";
  EXPECT_THROW(powershell_curl_command(record, nlohmann::ordered_json::object(), 0), std::runtime_error);
  record.request_url = std::string("https://www.amazon.com/\0", 24);
  EXPECT_THROW(powershell_curl_command(record, nlohmann::ordered_json::object(), 0), std::runtime_error);
}

}  // namespace
}  // namespace vorlane::cli
