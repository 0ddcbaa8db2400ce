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

TEST(ShellQuote, RefusesNul) {
  EXPECT_THROW(shell_quote(std::string("a\0b", 3)), std::invalid_argument);
}

nlohmann::json cookie(std::string domain, std::string path = "/", bool secure = false, double expires = -1) {
  return {{"name", "n"},          {"value", "v"},      {"domain", std::move(domain)}, {"path", std::move(path)},
          {"expires", expires},   {"httpOnly", false}, {"secure", secure},            {"sameSite", "Lax"}};
}

TEST(CookieMatching, FollowsDomainPathSecureAndExpiry) {
  const double now = 1'800'000'000;
  struct Case {
    const char* name;
    nlohmann::json cookie;
    const char* url;
    bool applies;
  };
  const Case cases[] = {
      {"domain cookie, subdomain", cookie(".amazon.com"), "https://www.amazon.com/rufus/cl/streaming", true},
      {"domain cookie, bare domain", cookie(".amazon.com"), "https://amazon.com/", true},
      {"domain cookie, deeper subdomain", cookie(".amazon.com"), "https://a.b.amazon.com/", true},
      {"domain cookie, other site ending alike", cookie(".amazon.com"), "https://evilamazon.com/", false},
      {"domain cookie, other tld", cookie(".amazon.com"), "https://www.amazon.de/", false},
      {"host cookie, same host", cookie("www.amazon.com"), "https://www.amazon.com/x", true},
      {"host cookie, host case", cookie("WWW.Amazon.com"), "https://www.AMAZON.com/x", true},
      {"host cookie, subdomain", cookie("amazon.com"), "https://www.amazon.com/", false},
      {"host cookie, port ignored", cookie("www.amazon.com"), "https://www.amazon.com:8443/x", true},
      {"path prefix", cookie(".amazon.com", "/rufus"), "https://www.amazon.com/rufus/cl/streaming", true},
      {"path exact", cookie(".amazon.com", "/rufus"), "https://www.amazon.com/rufus", true},
      {"path not at a segment boundary", cookie(".amazon.com", "/ruf"), "https://www.amazon.com/rufus", false},
      {"path with slash", cookie(".amazon.com", "/rufus/"), "https://www.amazon.com/rufus/cl", true},
      {"path elsewhere", cookie(".amazon.com", "/gp"), "https://www.amazon.com/rufus", false},
      {"empty request path", cookie(".amazon.com", "/"), "https://www.amazon.com?x=1", true},
      {"secure over https", cookie(".amazon.com", "/", true), "https://www.amazon.com/", true},
      {"secure over http", cookie(".amazon.com", "/", true), "http://www.amazon.com/", false},
      {"session cookie", cookie(".amazon.com", "/", false, -1), "https://www.amazon.com/", true},
      {"not yet expired", cookie(".amazon.com", "/", false, now + 60), "https://www.amazon.com/", true},
      {"expired", cookie(".amazon.com", "/", false, now - 1), "https://www.amazon.com/", false},
      {"empty domain", cookie(""), "https://www.amazon.com/", false},
      {"bare dot", cookie("."), "https://www.amazon.com/", false},
      {"not a web url", cookie(".amazon.com"), "file:///www.amazon.com/", false},
      {"not an object", nlohmann::json::array(), "https://www.amazon.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie_applies(c.cookie, c.url, now), c.applies) << c.name;
}

TEST(CookieHeader, JoinsTheApplyingCookiesLongestPathFirst) {
  const auto state = nlohmann::json::parse(R"({"cookies": [
    {"name": "session-id", "value": "111", "domain": ".amazon.com", "path": "/", "expires": -1, "secure": true},
    {"name": "at-main", "value": "Atza|x", "domain": ".amazon.com", "path": "/rufus", "expires": -1, "secure": true},
    {"name": "other", "value": "z", "domain": ".example.com", "path": "/", "expires": -1, "secure": false},
    {"name": "bad", "value": "a\r\nX-Injected: 1", "domain": ".amazon.com", "path": "/", "expires": -1}
  ], "origins": []})");
  EXPECT_EQ(cookie_header_for(state, "https://www.amazon.com/rufus/cl/streaming", 0),
            "at-main=Atza|x; session-id=111");
  EXPECT_EQ(cookie_header_for(state, "https://www.example.com/", 0), "other=z");
  EXPECT_EQ(cookie_header_for(nlohmann::json::object(), "https://www.amazon.com/", 0), "");
  EXPECT_EQ(cookie_header_for(nlohmann::json::array(), "https://www.amazon.com/", 0), "");
}

TEST(CurlCommand, DropsComputedHeadersAndAddsTheCookies) {
  amazon_rufus::domain::SeedRequestRecord record;
  record.request_url = "https://www.amazon.com/rufus/cl/streaming?x='1'";
  record.request_headers = {{"content-type", "application/json"},
                            {"Content-Length", "12"},
                            {"Host", "www.amazon.com"},
                            {"Cookie", "stale=1"},
                            {":authority", "www.amazon.com"},
                            {"Connection", "keep-alive"},
                            {"x-empty", ""},
                            {"x-amz-rufus-test", "it's"}};
  record.request_body = R"J({"q":"it's $(id)"})J";
  const auto state = nlohmann::json::parse(
      R"({"cookies": [{"name": "at-main", "value": "A", "domain": ".amazon.com", "path": "/", "expires": -1}]})");
  const auto command = curl_command(record, state, 0);
  EXPECT_EQ(command,
            "curl --globoff --url 'https://www.amazon.com/rufus/cl/streaming?x='\\''1'\\''' \\\n"
            "  -H 'content-type: application/json' \\\n"
            "  -H 'x-amz-rufus-test: it'\\''s' \\\n"
            "  -H 'x-empty;' \\\n"
            "  -H 'Cookie: at-main=A' \\\n"
            "  --data-raw '{\"q\":\"it'\\''s $(id)\"}'\n");
}

// Bytes that are not UTF-8 are piped from printf; the text reading is not what is sent.
TEST(CurlCommand, ABodyThatIsNotUtf8IsPipedFromPrintfAsItsExactBytes) {
  amazon_rufus::domain::SeedRequestRecord record;
  record.request_url = "https://www.amazon.com/rufus/cl/streaming";
  record.request_headers = {{"content-type", "application/octet-stream"}};
  record.request_body = "{\xef\xbf\xbd\xef\xbf\xbd}";
  record.request_body_bytes = "{\xff\xe9}";
  EXPECT_EQ(curl_command(record, nlohmann::ordered_json::object(), 0),
            "printf '{\\377\\351}' | curl --globoff --url 'https://www.amazon.com/rufus/cl/streaming' \\\n"
            "  -H 'content-type: application/octet-stream' \\\n"
            "  --data-binary @-\n");
}

// No shell argument carries a NUL byte: the command is refused, with the way out.
TEST(CurlCommand, ANulInTheUrlOrBodyIsRefusedPointingToTheJsonForm) {
  for (const bool in_body : {true, false}) {
    amazon_rufus::domain::SeedRequestRecord record;
    record.request_url = "https://www.amazon.com/rufus/cl/streaming";
    record.request_body = "{}";
    (in_body ? record.request_body : record.request_url) += std::string("\0x", 2);
    try {
      (void)curl_command(record, nlohmann::ordered_json::object(), 0);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("种子请求的") + (in_body ? "正文" : "网址") +
                                           "含有 NUL 字节，shell 参数无法携带，不能写成 curl 命令；请改用 --format json");
    }
  }
}

TEST(CurlCommand, HeaderNamesThatAreNotTokensAreDropped) {
  for (const char* name : {"", ":path", "@file", "a b", "x\ny", "na\xC3\xA9"}) {
    EXPECT_TRUE(is_dropped_header(name)) << name;
  }
  for (const char* name : {"content-type", "X-Amz-Rufus-Test", "anti-csrftoken-a2z", "device-memory"}) {
    EXPECT_FALSE(is_dropped_header(name)) << name;
  }
}

}  // namespace
}  // namespace vorlane::cli
