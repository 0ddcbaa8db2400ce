#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/crt_command_line.hpp"

namespace {

using vorlane_test::parse_like_the_crt;

TEST(WindowsArgumentQuoting, QuotesByTheRuntimesRulesAndReadsBackTheSame) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const Case cases[] = {
      {"--no-first-run", "--no-first-run"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      // Backslashes stay single unless a quote follows them.
      {"C:\\Program Files\\Google\\chrome.exe", "\"C:\\Program Files\\Google\\chrome.exe\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"--user-data-dir=C:\\Users\\a b\\", "\"--user-data-dir=C:\\Users\\a b\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"a\\b c\\\\", "\"a\\b c\\\\\\\\\""},
      {"ü 中文", "\"ü 中文\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::quote_windows_argument(c.argument), c.quoted) << c.argument;
    EXPECT_EQ(parse_like_the_crt(platform::quote_windows_argument(c.argument)), std::vector<std::string>{c.argument})
        << c.argument;
  }
}

TEST(WindowsArgumentQuoting, JoinsACommandLineThatSplitsIntoTheSameArguments) {
  const std::vector<std::string> argv = {
      "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
      "--remote-debugging-port=9222",
      "--user-data-dir=C:\\Users\\Zoë Ng\\.vorlane\\chrome-profiles\\amazon-rufus-9222\\",
      "",
      "\\\\server\\share\\",
      "x\"y\\\"z",
  };
  const std::string line = platform::windows_command_line(argv);
  EXPECT_EQ(line.substr(0, line.find(" --")), "\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\"");
  EXPECT_EQ(parse_like_the_crt(line), argv);
}

}  // namespace
