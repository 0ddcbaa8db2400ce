#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/url.hpp"

namespace {

using platform::split_url;
using platform::UrlParts;

struct SplitCase {
  std::string url;
  std::string scheme;
  std::optional<std::string> netloc;  // nullopt: no "//"
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class SplitUrl : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitUrl, Splits) {
  const SplitCase& c = GetParam();
  const UrlParts parts = split_url(c.url);
  EXPECT_EQ(parts.scheme, c.scheme);
  EXPECT_EQ(parts.has_netloc, c.netloc.has_value());
  EXPECT_EQ(parts.netloc, c.netloc.value_or(""));
  EXPECT_EQ(parts.path, c.path);
  EXPECT_EQ(parts.has_query, c.query.has_value());
  EXPECT_EQ(parts.query, c.query.value_or(""));
  EXPECT_EQ(parts.has_fragment, c.fragment.has_value());
  EXPECT_EQ(parts.fragment, c.fragment.value_or(""));
}

const std::nullopt_t none = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, SplitUrl,
    testing::Values(
        SplitCase{"", "", none, "", none, none},
        SplitCase{"http://127.0.0.1:9222", "http", "127.0.0.1:9222", "", none, none},
        SplitCase{"scheme://host/path?query#fragment", "scheme", "host", "/path", "query", "fragment"},
        SplitCase{"SCHEME://Host:81?query", "scheme", "Host:81", "", "query", none},
        SplitCase{"HTTPS://A.B/C", "https", "A.B", "/C", none, none},
        SplitCase{"//host/path?query", "", "host", "/path", "query", none},
        SplitCase{"about:blank", "about", none, "blank", none, none},
        SplitCase{"about:blank#fragment?query", "about", none, "blank", none, "fragment?query"},
        SplitCase{"data:text/html,hello?query#fragment", "data", none, "text/html,hello", "query", "fragment"},
        SplitCase{"?query", "", none, "", "query", none},
        SplitCase{"#", "", none, "", none, ""},
        SplitCase{"http://h?q/x#f?g", "http", "h", "", "q/x", "f?g"},
        SplitCase{"http://h#f/x?q", "http", "h", "", none, "f/x?q"},
        SplitCase{"http://", "http", "", "", none, none},
        SplitCase{"http:///json/version", "http", "", "/json/version", none, none},
        SplitCase{"http:", "http", none, "", none, none},
        SplitCase{"http:/one//two", "http", none, "/one//two", none, none},
        SplitCase{"http://user:pw@Host:1/p", "http", "user:pw@Host:1", "/p", none, none},
        SplitCase{"a+b-c.d9://x", "a+b-c.d9", "x", "", none, none},
        // No scheme: starts with a digit, holds a character outside the scheme
        // set, is empty, or is not ASCII.
        SplitCase{"127.0.0.1:9333", "", none, "127.0.0.1:9333", none, none},
        SplitCase{"1http://x", "", none, "1http://x", none, none},
        SplitCase{"ht_tp://x/y", "", none, "ht_tp://x/y", none, none},
        SplitCase{":80//x", "", none, ":80//x", none, none},
        SplitCase{"\xc3\xa9://x", "", none, "\xc3\xa9://x", none, none},
        SplitCase{"host/path:1", "", none, "host/path:1", none, none},
        // Leading blanks and controls are no part of the URL; tabs and line breaks go anywhere.
        SplitCase{" \t http://127.0.0.1:9333", "http", "127.0.0.1:9333", "", none, none},
        SplitCase{"\x01http://h/p", "http", "h", "/p", none, none},
        SplitCase{"ht\ttp://h\n:81/a\rb", "http", "h:81", "/ab", none, none},
        // A bare "host:port" reads as scheme and path, as the generic syntax has it.
        SplitCase{"localhost:9222", "localhost", none, "9222", none, none},
        // Brackets are not checked while splitting.
        SplitCase{"http://[::1/x", "http", "[::1", "/x", none, none}));

struct NetlocCase {
  std::string netloc;
  std::string host;
  std::optional<int> port;
};

void PrintTo(const NetlocCase& c, std::ostream* os) { *os << '"' << c.netloc << '"'; }

class HostAndPort : public testing::TestWithParam<NetlocCase> {};

TEST_P(HostAndPort, Reads) {
  UrlParts parts;
  parts.netloc = GetParam().netloc;
  parts.has_netloc = true;
  EXPECT_EQ(platform::url_host(parts), GetParam().host);
  EXPECT_EQ(platform::url_port(parts), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, HostAndPort,
    testing::Values(NetlocCase{"", "", std::nullopt},
                    NetlocCase{"Host:81", "host", 81},
                    NetlocCase{"WWW.Amazon.CO.JP", "www.amazon.co.jp", std::nullopt},
                    NetlocCase{"host:", "host", std::nullopt},
                    NetlocCase{"host:0", "host", 0},
                    NetlocCase{"host:00080", "host", 80},
                    NetlocCase{"host:65535", "host", 65535},
                    NetlocCase{"user:pw@Host:9", "host", 9},
                    NetlocCase{"a@b:c@Host:7", "host", 7},
                    NetlocCase{"user@", "", std::nullopt},
                    NetlocCase{"[::1]", "::1", std::nullopt},
                    NetlocCase{"[::1]:", "::1", std::nullopt},
                    NetlocCase{"u:p@[::1]:9333", "::1", 9333},
                    NetlocCase{"[FE80::A%25Eth0]:1", "fe80::a%25eth0", 1},
                    NetlocCase{"[::1]x:5", "::1", 5},
                    NetlocCase{"\xc3\x84" "B.example:1", "\xc3\x84" "b.example", 1},
                    NetlocCase{"\xc4\xb0\xff:2", "\xc4\xb0\xff", 2}));

TEST(UrlPort, RejectsWhatIsNotAWholeNumberInRange) {
  for (const std::string netloc :
       {"h:65536", "h:99999999999999999999", "h:-1", "h:+1", "h: 1", "h:1 ", "h:abc", "h:80:81", "h:0x50",
        "h:\xef\xbc\x91", "[::1]:x", "u@[::1]:-5"}) {
    UrlParts parts;
    parts.netloc = netloc;
    parts.has_netloc = true;
    EXPECT_THROW(platform::url_port(parts), std::invalid_argument) << netloc;
    EXPECT_NO_THROW(platform::url_host(parts)) << netloc;
  }
}

TEST(UrlHostAndPort, RejectUnbalancedBrackets) {
  for (const std::string netloc : {"[::1", "::1]", "u@[::1:80", "]:80", "h]"}) {
    UrlParts parts;
    parts.netloc = netloc;
    parts.has_netloc = true;
    EXPECT_THROW(platform::url_host(parts), std::invalid_argument) << netloc;
    EXPECT_THROW(platform::url_port(parts), std::invalid_argument) << netloc;
  }
}

TEST(StripUserinfo, DropsUpToTheLastAt) {
  EXPECT_EQ(platform::strip_userinfo("user:pw@Host:81"), "Host:81");
  EXPECT_EQ(platform::strip_userinfo("a@b@[::1]:2"), "[::1]:2");
  EXPECT_EQ(platform::strip_userinfo("host"), "host");
  EXPECT_EQ(platform::strip_userinfo("user@"), "");
}

}  // namespace
