// The exported command run by a POSIX shell (/bin/sh), as a person replays it.
#include <stdio.h>

#include "cli/curl_export.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/marketplace_server.hpp"
#include "support/temp_home.hpp"

namespace vorlane::cli {
namespace {

// What /bin/sh makes of `script`: its standard output.
std::string run_shell(const std::string& script) {
  const auto dir = vorlane_test::make_temp_dir("vorlane-cli-sh");
  const auto path = dir / "script.sh";
  {
    std::ofstream file(path, std::ios::binary);
    file << script;
  }
  std::string out;
  if (FILE* pipe = ::popen(("/bin/sh " + path.string()).c_str(), "r")) {
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  return out;
}

const std::string kHostile[] = {
    "plain",
    "",
    "it's",
    "'",
    "''",
    "'\\''",
    "a'; touch /tmp/vorlane-pwned; echo '",
    "$(touch /tmp/vorlane-pwned)",
    "`touch /tmp/vorlane-pwned`",
    "${HOME} $HOME \\$ \\\\ \\",
    "\"double\" \"",
    "line1\nline2\r\n",
    "semi; pipe | amp & redirect > < * ? [a] ~ # !",
    "-H injected",
    "@/etc/passwd",
    "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
    "\t\x01\x1b[31m",
};

TEST(ShellQuote, EveryHostilePieceReachesTheShellUnchanged) {
  std::filesystem::remove("/tmp/vorlane-pwned");
  for (const auto& piece : kHostile) {
    EXPECT_EQ(run_shell("printf '%s' " + shell_quote(piece)), piece) << piece;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/vorlane-pwned"));
}

// A body that is not text reaches curl through printf: whatever the bytes
// (NUL, "%", "\\", a digit right after an escaped byte), /bin/sh's printf
// gives them back exactly.
TEST(PrintfFormat, EveryByteComesOutOfTheShellsPrintfUnchanged) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  for (const std::string& bytes : {every_byte, std::string("100% \\n %s %d \\\\"), std::string("\x01" "7\xff" "0\n1"),
                                   std::string("it's \x80")}) {
    EXPECT_TRUE(run_shell("printf " + shell_quote(printf_format(bytes))) == bytes) << printf_format(bytes);
  }
}

// A page's query may hold "[", "]", "{" and "}" unescaped; curl must send the
// URL as it stands instead of expanding them as its own URL patterns.
TEST(CurlCommand, ReplaysAUrlWithBracketsAndBracesExactly) {
  vorlane_test::MarketplaceServer server({.https = false, .builtin_pages = false});
  server.handle("/rufus/cl/streaming", [](const vorlane_test::ReceivedRequest&) {
    vorlane_test::Response response;
    response.content_type = "text/plain";
    response.body = "answered";
    return response;
  });
  const std::string target = "/rufus/cl/streaming?ids[0]=1&ids[]=2&q={a,b}&r=[1-3]";
  amazon_rufus::domain::SeedRequestRecord record;
  record.request_url = server.origin("127.0.0.1") + target;
  record.request_headers = {{"content-type", "application/json"}};
  record.request_body = "{}";

  const auto out = run_shell(curl_command(record, nlohmann::json::object(), 0).insert(5, "-sS "));
  EXPECT_EQ(out, "answered");
  const auto received = server.requests_with_path_prefix("/rufus/cl/streaming");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received.front().target, target);
  EXPECT_EQ(received.front().method, "POST");
}

}  // namespace
}  // namespace vorlane::cli
