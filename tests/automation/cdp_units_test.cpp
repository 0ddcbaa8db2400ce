// Pure pieces of the CDP client: URL globs, storage-state conversion, base64,
// request-event decoding, endpoint parsing.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../platform/local_http_server.hpp"

#include <nlohmann/json.hpp>

#include "automation/cdp/discovery.hpp"
#include "automation/cdp/glob.hpp"
#include "automation/cdp/message.hpp"
#include "automation/cdp/network.hpp"
#include "automation/cdp/router.hpp"
#include "automation/cdp/storage_state.hpp"
#include "platform/base64.hpp"

namespace {

using automation::cdp::glob_matches;
using nlohmann::json;

// One row of the glob table: the glob, the URL it is tried on, and whether the two must match over
// their full length.
struct GlobCase {
  const char* glob;
  const char* url;
  bool matches;
};

// The comparison is on JSON text, not on parsed values, so a case also fixes that escapes which
// need no repair keep their spelling.
TEST(LoneSurrogates, OnlyUnpairedEscapesBecomeTheReplacementCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"v":"a\ud800b"})", R"({"v":"a\uFFFDb"})"},              // lone high
      {R"({"v":"\udc00"})", R"({"v":"\uFFFD"})"},                    // lone low
      {R"({"v":"\ud83d\ude00"})", R"({"v":"\ud83d\ude00"})"},    // a pair stays
      {R"({"v":"\ud83d\u0041"})", R"({"v":"\uFFFD\u0041"})"},    // high before a non-surrogate
      {R"({"v":"\\ud800"})", R"({"v":"\\ud800"})"},                // an escaped backslash, then text
      {R"({"v":"\ud8"})", R"({"v":"\ud8"})"},                        // cut short: left to the parser
      {R"({"v":"\n\u00e9"})", R"({"v":"\n\u00e9"})"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(automation::cdp::replace_lone_surrogates(in), out) << in;
    // Text without one is not copied.
    EXPECT_EQ(automation::cdp::without_lone_surrogates(in).has_value(), std::string_view(in) != out) << in;
  }
  // Parsing shows that the repaired text is accepted and yields U+FFFD, which is EF BF BD in
  // UTF-8. The expected literal is split in two because "b" is a hex digit and would otherwise be
  // read as part of the \xBD escape.
  EXPECT_EQ(json::parse(automation::cdp::replace_lone_surrogates(R"({"v":"a\ud800b"})"))["v"], "a\xEF\xBF\xBD" "b");
}

// A message is read into the document nlohmann's own reader makes of it
// (with the keys an answer's filter refuses left out), long strings and keys
// too, or is dropped as malformed where that reader refuses it.
TEST(MessageDecoding, GivesTheDocumentOfTheWholeMessage) {
  // Long enough that a string or key built from it cannot pass for a short one, so the same
  // documents test both long and short handling.
  const std::string pad(200000, 'p');
  std::string mixed;  // escapes, pairs and multi-byte characters at every offset of a long string
  for (int i = 0; i < 20000; ++i) mixed += "\\ud83d\\ude00\xc3\xa9\\\\\\\"\\u4e2dx";
  // Each entry is the value of "result" or "params" and gets its closing brace from the wrapper
  // below. The malformed group covers a missing value, a bad or cut escape, trailing text, a raw
  // control character, invalid or truncated UTF-8, an unterminated string and a surrogate encoded
  // directly as bytes. Some of these faults sit under "b" or in an overlong key, so a refused key
  // must not hide an error in itself or its value.
  const std::vector<std::string> results = {
      R"({})",
      R"({"a":1,"b":[true,null,-2,3.5e-3,18446744073709551615,{}],"c":{"d":{"e":"f","dup":[]}},"e":[]})",
      R"({"k\u00e9y":"v\"\\\/\b\f\n\r\t\u0000","pair":"\ud83d\ude00","lone":"\ud800x","low":"\udc00"})",
      R"({"dup":1,"dup":{"x":2},"nested":[[{"dup":3,"dup":4}]],"b":{"dup":5}})",
      "{\"big\":\"" + pad + "\",\"after\":1,\"b\":\"" + pad + "\"}",
      "{\"" + pad + "\":{\"" + pad + "\":[\"" + mixed + "\",\"" + pad + "\\ud800\"]},\"m\":\"" + mixed + "\"}",
      // Malformed, short and long.
      R"({"a":)", R"({"a":"\x"})", R"({"a":1}x)", "{\"a\":\"\xff\"}",
      "{\"a\":\"" + pad + "\x01\"}", "{\"a\":\"" + pad, "{\"a\":\"" + pad + "\\u12\"}", "{\"a\":\"" + pad + "\xed\xa0\x80\"}",
      "{\"b\":\"" + pad + "\xc3\"}", "{\"" + pad + "\x01\":1}",
  };
  // Depth counts open containers as nlohmann's callback does: "result" is a key at depth 1, and
  // the keys of its object are at depth 2. So "b" goes only directly inside the result, while
  // "dup" goes only further down. In the fourth document the outer "dup" stays, the one inside
  // "nested" is dropped at depth 5, and "b" is dropped with all it holds.
  const automation::cdp::AnswerKeyFilter refusing = [](int depth, const std::string& key) {
    return !(depth == 2 && key == "b") && !(depth >= 3 && (key == "dup" || key.size() > 1000));
  };
  for (const auto& result : results) {
    for (const bool filtered : {false, true}) {
      for (const bool event : {false, true}) {
        if (event && filtered) continue;  // only answers are filtered
        const std::string message = event ? R"({"method":"Page.frameNavigated","params":)" + result + "}"
                                          : R"({"id":7,"result":)" + result + "}";
        SCOPED_TRACE(message.substr(0, 200) + (filtered ? " (filtered)" : ""));
        // nlohmann calls this for values and container ends as well, and only for a key event does
        // the parsed value hold the key's string. Returning true for the others keeps them, and
        // returning false for a key drops the key with its value.
        const auto keep = [&](int depth, json::parse_event_t what, json& parsed) {
          return what != json::parse_event_t::key || refusing(depth, parsed.get_ref<const std::string&>());
        };
        // The reference reading. Lone surrogates are replaced first because nlohmann refuses them,
        // while the decoder is expected to accept such messages. With exceptions off, malformed
        // text gives a discarded value that can be tested below.
        const json whole = json::parse(automation::cdp::replace_lone_surrogates(message),
                                       filtered ? json::parser_callback_t(keep) : nullptr, /*allow_exceptions=*/false);
        // The decoder asks for a filter by the answer's id, so the filter can depend on which
        // command is being answered. An empty filter means that no key is refused.
        const auto decoded = automation::cdp::decode_message(message, [&](std::int64_t id) {
          EXPECT_EQ(id, 7);
          return filtered ? refusing : automation::cdp::AnswerKeyFilter{};
        });
        // Malformed input must yield neither an answer nor an event, so a half-read document
        // cannot reach a caller.
        if (whole.is_discarded()) {
          EXPECT_FALSE(decoded.answer || decoded.event);
        } else if (event) {
          // The assertion has to come before the dereference. It ends the whole test on failure,
          // so the results after it are not tried.
          ASSERT_TRUE(decoded.event);
          // Compared inside EXPECT_TRUE so that a failure prints a truth value and not two
          // documents of several hundred thousand characters.
          EXPECT_TRUE(*decoded.event->params == whole["params"]);
        } else {
          ASSERT_TRUE(decoded.answer && decoded.answer->result);
          EXPECT_TRUE(*decoded.answer->result == whole["result"]);
        }
      }
    }
  }
}

TEST(UrlGlob, MatchesTheWholeUrl) {
  const GlobCase cases[] = {
      {"https://ads.example.com/**", "https://ads.example.com/x/y?z=1", true},
      {"https://ads.example.com/**", "https://ads.example.com/", true},
      {"https://ads.example.com/**", "http://ads.example.com/x", false},          // other scheme
      {"https://ads.example.com/**", "https://sub.ads.example.com/x", false},     // sub-domain
      {"https://ads.example.com/**", "https://ads.example.com.evil.test/x", false},
      {"https://ads.example.com/**", "https://ads.example.com:8443/x", false},    // the port is part of the host
      {"https://*.example.com/*", "https://a.example.com/x", true},
      {"https://*.example.com/*", "https://a.example.com/x/y", false},           // "*" stops at "/"
      {"https://*.example.com/*", "https://a.b.example.com/x", true},            // dots are not slashes
      {"**/rufus/cl/streaming*", "https://www.amazon.com/rufus/cl/streaming?x=1", true},
      {"**/rufus/cl/streaming", "https://www.amazon.com/rufus/cl/streaming?x=1", false},
      {"https://h/?", "https://h/a", true},
      {"https://h/?", "https://h/ab", false},
      {"https://h/{a,bc}/x", "https://h/bc/x", true},
      {"https://h/{a,bc}/x", "https://h/b/x", false},
      {"https://h/{a,{b,c}d}", "https://h/cd", true},
      {"https://h/{,x}y", "https://h/y", true},
      {"https://h/a\\*b", "https://h/a*b", true},
      {"https://h/a\\*b", "https://h/aXb", false},
      {"https://h/a.b", "https://h/aXb", false},                                  // "." is literal
      {"https://h/{a,b", "https://h/a", false},                                   // unbalanced: matches nothing
      {"", "", true},
      {"**", "anything at all", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_matches(c.glob, c.url), c.matches) << c.glob << " vs " << c.url;
}

TEST(UrlGlob, HostileInputStaysFast) {
  std::string glob, url(4000, 'a');
  // Forty "*a" groups followed by a "b" that the 4000 "a" characters never supply. Each group
  // could stop at thousands of places, and the match fails only at the very end, which is the
  // worst case for trying every split.
  for (int i = 0; i < 40; ++i) glob += "*a";
  glob += "b";
  EXPECT_FALSE(glob_matches(glob, url));  // a backtracking matcher would never finish
  // Nine groups of two alternatives would expand to 2^9 = 512 strings. Expansion must throw at
  // that size instead of building the list, since every further group doubles it.
  EXPECT_THROW(automation::cdp::expand_glob_braces("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}"),
               std::invalid_argument);
}

TEST(UrlGlob, BrowserPatternsCoverEveryAlternative) {
  // Each brace alternative becomes a pattern of its own, in the order written. "**" turns into the
  // browser's "*", which also crosses slashes.
  EXPECT_EQ(automation::cdp::glob_to_url_patterns("https://{a,b}.example/**"),
            (std::vector<std::string>{"https://a.example/*", "https://b.example/*"}));
  // An escaped star and a "?" pass through unchanged, since browser patterns read both the same
  // way.
  EXPECT_EQ(automation::cdp::glob_to_url_patterns("https://h/a\\*?"), std::vector<std::string>{"https://h/a\\*?"});
  // An unbalanced brace throws here, whereas glob_matches simply reports no match for one. Code
  // that hands patterns to the browser must be ready for the exception.
  EXPECT_THROW(automation::cdp::glob_to_url_patterns("https://h/}"), std::invalid_argument);
}

TEST(StorageState, ConvertsCdpCookies) {
  // The first cookie carries fields that the stored form lacks, the third leaves out its flags and
  // sameSite, and the last two entries are not usable cookies.
  json cdp = json::parse(R"([
    {"name":"s","value":"1","domain":".amazon.com","path":"/","expires":-1,"size":2,"httpOnly":false,
     "secure":true,"session":true,"sameSite":"None","priority":"Medium"},
    {"name":"p","value":"2","domain":"www.amazon.com","path":"/x","expires":1798000000.5,"httpOnly":true,
     "secure":false,"session":false,"sameSite":"Strict"},
    {"name":"plain","value":"","domain":"h","path":"/","expires":1798000000,"session":false},
    {"value":"nameless","domain":"h","path":"/"},
    "not a cookie"
  ])");
  // The second argument pairs an origin with its local storage entries. The second origin has
  // none, to see whether it is kept.
  json state = automation::cdp::build_storage_state(cdp, {{"https://www.amazon.com", {{"k", "v"}}}, {"https://x.test", {}}});
  // The nameless entry and the bare string are skipped without an error, and the three remaining
  // cookies keep their order.
  ASSERT_EQ(state["cookies"].size(), 3u);
  // Comparing the whole object also proves that size, session and priority are left out. A session
  // cookie keeps -1 as its expiry.
  EXPECT_EQ(state["cookies"][0], json::parse(R"({"name":"s","value":"1","domain":".amazon.com","path":"/","expires":-1,
    "httpOnly":false,"secure":true,"sameSite":"None"})"));
  // The fraction of a second survives, so the expiry must not pass through an integer.
  EXPECT_EQ(state["cookies"][1]["expires"], 1798000000.5);
  EXPECT_EQ(state["cookies"][1]["sameSite"], "Strict");
  EXPECT_EQ(state["cookies"][1]["httpOnly"], true);
  EXPECT_EQ(state["cookies"][2]["sameSite"], "Lax");  // absent in CDP
  EXPECT_EQ(state["cookies"][2]["expires"], 1798000000);
  // An origin without entries still appears, with an empty list instead of being dropped.
  EXPECT_EQ(state["origins"], json::parse(R"([{"origin":"https://www.amazon.com","localStorage":[{"name":"k","value":"v"}]},
    {"origin":"https://x.test","localStorage":[]}])"));
  // A null cookie list is accepted and gives an empty array, so readers of the state can rely on
  // both keys being arrays.
  EXPECT_EQ(automation::cdp::build_storage_state(json(nullptr), {}), json::parse(R"({"cookies":[],"origins":[]})"));
}

TEST(StorageState, OriginOfAPageUrl) {
  // The origin is normalised: the host is lowercased, user and password are removed, and a port is
  // dropped only if it is the scheme's default, so 443 goes from https and 8443 stays. IPv6
  // brackets are kept. Schemes other than http and https, and a URL without a host, give no
  // origin.
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.amazon.com/dp/X?y#z", "https://www.amazon.com"},
      {"https://WWW.Amazon.com:443/", "https://www.amazon.com"},
      {"https://www.amazon.com:8443/", "https://www.amazon.com:8443"},
      {"http://h:80", "http://h"},
      {"http://user:pw@h:81/x", "http://h:81"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"about:blank", ""},
      {"data:text/html,x", ""},
      {"chrome://newtab/", ""},
      {"file:///tmp/x", ""},
      {"https:///nohost", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(automation::cdp::storage_origin_of(url), origin) << url;
}

TEST(Base64, DecodesPostDataEntries) {
  using platform::decode_base64;
  // Padding is optional when decoding: this input and the next differ only in the trailing "==".
  EXPECT_EQ(decode_base64("eyJhIjoxfQ=="), "{\"a\":1}");
  EXPECT_EQ(decode_base64("eyJhIjoxfQ"), "{\"a\":1}");
  EXPECT_EQ(decode_base64(""), "");
  // The explicit length is needed because the first byte is zero, and a plain literal would end
  // there.
  EXPECT_EQ(decode_base64("AAEC"), std::string("\0\1\2", 3));
  // Padding ends the data, so two encoded pieces glued together are refused and not decoded as
  // one.
  EXPECT_EQ(decode_base64("YQ==YQ=="), std::nullopt);
  EXPECT_EQ(decode_base64("a$=="), std::nullopt);
  // One character carries 6 bits, less than a byte, so no input could have produced it. The
  // failure is nullopt, which stays distinct from the valid empty result above.
  EXPECT_EQ(decode_base64("a"), std::nullopt);
}

TEST(Base64, EncodesWithPaddingAndRoundTripsEveryByte) {
  using platform::decode_base64;
  using platform::encode_base64;
  EXPECT_EQ(encode_base64(""), "");
  // One leftover byte takes two characters and "==", two take three and "=", and a full group of
  // three needs no padding.
  EXPECT_EQ(encode_base64("f"), "Zg==");
  EXPECT_EQ(encode_base64("fo"), "Zm8=");
  EXPECT_EQ(encode_base64("foo"), "Zm9v");
  // These bytes produce slashes, which pins the standard alphabet and not the URL-safe one that
  // writes "_" in their place.
  EXPECT_EQ(encode_base64("\x7b\xff\xe9\x7d"), "e//pfQ==");
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  // Cutting 0 to 3 bytes leaves lengths of 256, 255, 254 and 253, whose remainders by three are 1,
  // 0, 2 and 1. Every padding form is therefore round-tripped, and the uncut run also starts with
  // a zero byte.
  for (std::size_t cut = 0; cut < 4; ++cut) {
    const std::string bytes = every.substr(cut);
    EXPECT_EQ(decode_base64(encode_base64(bytes)), bytes) << cut;
  }
}

using automation::cdp::request_fields;
using automation::cdp::RequestFields;

// What a request handle reads of an event, whatever shape the browser (or a
// page's own text inside it) gives the fields.
TEST(RequestEventDecoding, ReadsTheFieldsAHandleUsesAndNothingOfTheWrongType) {
  using Headers = std::map<std::string, std::string>;
  // A body of nullopt with pending false means there is none to read. With pending true the event
  // does not hold the body reliably and it has to be fetched.
  struct Case {
    const char* name;
    std::string params;
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    bool pending;
    std::string request_id;
  };
  // The fragment is appended to the url. Entry bytes are decoded and joined: "eyJh" gives {"a and
  // "IjoxfQ==" gives ":1}, together {"a":1}. An entry without bytes, or one that is no object,
  // makes the body pending, as does hasPostData with no data. Fields of the wrong type count as
  // absent, so a numeric postData with an object for its entries leaves no body and nothing
  // pending.
  const std::vector<Case> cases = {
      {"usual fetch",
       R"({"requestId":"1.4","loaderId":"L","request":{"url":"https://www.amazon.com/ping?i=0","method":"GET",)"
       R"("headers":{"Referer":"https://www.amazon.com/","User-Agent":"UA \"q\" \u00e9"},"initialPriority":"High"},)"
       R"("timestamp":1.5,"initiator":{"type":"script","stack":{"callFrames":[{"lineNumber":6}]}},"type":"Fetch"})",
       "https://www.amazon.com/ping?i=0", {{"Referer", "https://www.amazon.com/"}, {"User-Agent", "UA \"q\" \xc3\xa9"}},
       std::nullopt, false, "1.4"},
      {"body in postData and entries",
       R"({"requestId":"2","request":{"url":"https://x/rufus/cl/streaming","urlFragment":"#f","method":"POST",)"
       R"("headers":{"content-type":"application/json"},"postData":"{\"a\":1}","hasPostData":true,)"
       R"("postDataEntries":[{"bytes":"eyJhIjoxfQ=="}]}})",
       "https://x/rufus/cl/streaming#f", {{"content-type", "application/json"}}, "{\"a\":1}", false, "2"},
      {"body only in entries", R"({"requestId":"3","request":{"url":"u","postDataEntries":[{"bytes":"eyJh"},{"bytes":"IjoxfQ=="}]}})",
       "u", {}, "{\"a\":1}", false, "3"},
      {"a file part", R"({"requestId":"4","request":{"url":"u","hasPostData":true,"postDataEntries":[{}]}})", "u", {}, std::nullopt, true, "4"},
      {"body left out", R"({"requestId":"5","request":{"url":"u","hasPostData":true}})", "u", {}, std::nullopt, true, "5"},
      {"no request at all", R"({"requestId":"6"})", "", {}, std::nullopt, false, "6"},
      {"duplicate key: the last", R"({"requestId":"7","request":{"url":"first","url":"second"}})", "second", {}, std::nullopt, false, "7"},
      {"request replaced by a string", R"({"requestId":"13","request":{"url":"x"},"request":"s"})", "", {}, std::nullopt, false, "13"},
      {"headers not an object", R"({"requestId":"14","request":{"url":"u","headers":"h"}})", "u", {}, std::nullopt, false, "14"},
      {"repeated header: the last", R"({"requestId":"15","request":{"url":"u","headers":{"A":"1","B":"x","A":"2"}}})", "u",
       {{"A", "2"}, {"B", "x"}}, std::nullopt, false, "15"},
      {"escapes in keys and values", R"({"request\u0049d":"16","request":{"u\u0072l":"a\/b\u00e9","headers":{"X\n":"\ud83d\ude00"}}})",
       "a/b\xc3\xa9", {{"X\n", "\xf0\x9f\x98\x80"}}, std::nullopt, false, "16"},
      {"deep nesting elsewhere", R"({"requestId":"17","initiator":)" + std::string(400, '[') + std::string(400, ']') + R"(,"request":{"url":"u"}})",
       "u", {}, std::nullopt, false, "17"},
      {"number header: its JSON text", R"({"requestId":"8","request":{"url":"u","headers":{"X-N":5}}})", "u", {{"X-N", "5"}},
       std::nullopt, false, "8"},
      {"url not a string", R"({"requestId":9,"request":{"url":null,"postData":7,"postDataEntries":{"bytes":"eA=="}}})", "", {},
       std::nullopt, false, ""},
      {"an entry that is no object", R"({"requestId":"18","request":{"url":"u","postDataEntries":["eA=="]}})", "u", {},
       std::nullopt, true, "18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Duplicate keys and escaped key names are already settled by this parse, where the last
    // duplicate wins, so request_fields sees only the result.
    const RequestFields got = request_fields(json::parse(c.params));
    EXPECT_EQ(got.url, c.url);
    EXPECT_EQ(got.header_map(), c.headers);
    EXPECT_EQ(got.post_data, c.body);
    EXPECT_EQ(got.body_pending, c.pending);
    EXPECT_EQ(got.request_id, c.request_id);
  }
}

// Chromium's postData is a Latin-1 reading of a body that is not UTF-8: the
// entries' bytes are the body, and postData alone beyond ASCII is only a guess,
// so the body is fetched.
TEST(RequestEventDecoding, TheBodyIsTheEntriesBytesNotChromiumsTextOfThem) {
  struct Case {
    const char* name;
    std::string request;
    std::optional<std::string> body;
    bool pending;
  };
  const std::vector<Case> cases = {
      {"latin-1 reading and entries", R"({"url":"u","postData":"{\u00ff\u00e9}","postDataEntries":[{"bytes":"e//pfQ=="}]})",
       "\x7b\xff\xe9\x7d", false},
      {"latin-1 reading alone", R"({"url":"u","postData":"{\u00ff\u00e9}","hasPostData":true})", "{\xc3\xbf\xc3\xa9}", true},
      {"ascii alone", R"({"url":"u","postData":"{\"a\":1}"})", "{\"a\":1}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestFields got = request_fields(json::parse(R"({"requestId":"1","request":)" + c.request + "}"));
    EXPECT_EQ(got.post_data, c.body);
    EXPECT_EQ(got.body_pending, c.pending);
  }
}

// The version document is asked for where the probe found it: below the
// endpoint's path, not at the host's root.
TEST(Discovery, AsksBelowTheEndpointsPathAndKeepsItsHostAndPort) {
  // The server gives this answer whatever path is asked for, so only the recorded targets can show
  // where the request went. The address in the answer deliberately names another host and port.
  platform_test::LocalHttpServer server(platform_test::LocalHttpServer::always(
      {.body = R"({"webSocketDebuggerUrl": "ws://elsewhere:1/devtools/browser/abc"})"}));
  const auto endpoint = automation::CdpEndpoint::parse(server.base() + "/some/path/");
  // Only the path is taken from the browser's answer. Host and port stay those of the endpoint,
  // which are known to be reachable from here.
  EXPECT_EQ(automation::cdp::resolve_websocket(endpoint).base_url(), endpoint.websocket_url("/devtools/browser/abc"));
  // Exactly one request is made, and the trailing slash of the base path does not become a double
  // slash.
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/some/path/json/version"});
}

// A ws:// URL is the browser's socket itself: read by the platform splitter,
// port 80 and target "/" when it names none; what a handshake could not carry is refused.
TEST(WebSocketEndpoint, ParsedOnceWithTheSplitterAndRefusedWhenAHandshakeCouldNotCarryIt) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* path;
  };
  // The host is lowercased and loses its IPv6 brackets, so code that writes it back into a URL has
  // to add them again. The query stays part of the path, because both belong to the handshake's
  // target.
  const Case good[] = {
      {"ws://127.0.0.1:9222/devtools/browser/abc", "127.0.0.1", 9222, "/devtools/browser/abc"},
      {"ws://Host.Example", "host.example", 80, "/"},
      {"ws://[::1]:9/x?y", "::1", 9, "/x?y"},
      {"ws://user:pw@h:1/p", "h", 1, "/p"},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.url);
    const auto ep = automation::CdpEndpoint::parse_websocket(c.url);
    EXPECT_TRUE(ep.websocket);
    EXPECT_EQ(ep.host, c.host);
    EXPECT_EQ(ep.port, c.port);
    EXPECT_EQ(ep.path, c.path);
    // The shown form is meant for display, so a password given in the URL must not appear in it.
    EXPECT_EQ(ep.shown.find("pw"), std::string::npos);
  }
  // In order: a wrong scheme, no host, port zero, a port above 65535, a line break that would
  // start a new header in the handshake, and a space that would split its request line.
  for (const char* bad : {"http://h:1/x", "ws://:1/x", "ws://h:0/x", "ws://h:99999/x", "ws://h:1/a\r\nX: 1", "ws://h:1/a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(automation::CdpEndpoint::parse_websocket(bad), std::invalid_argument);
  }
  const auto http = automation::CdpEndpoint::parse("http://127.0.0.1:9333/base");
  // The target replaces the endpoint's own "/base" path and is not appended to it.
  EXPECT_EQ(http.websocket_at("/devtools/browser/x").base_url(), "ws://127.0.0.1:9333/devtools/browser/x");
  // A target has to start with "/" and hold no control characters. This throws runtime_error while
  // parse_websocket throws invalid_argument, and neither type derives from the other, so a handler
  // for one misses the other.
  for (const char* target : {"", "relative", "/a\r\nX: 1", "/a\x1b[2J"}) EXPECT_THROW(http.websocket_at(target), std::runtime_error);
}

TEST(Discovery, ActivePortFilesOfTheEndpointsPortOnly) {
  const auto ep = automation::CdpEndpoint::parse("http://127.0.0.1:9222");
  // Reduces the optional endpoint to its URL text, so that a found socket and a missing one can
  // both be compared with EXPECT_EQ.
  const auto ws_url_from_active_port = [](const std::string& text, const automation::CdpEndpoint& endpoint) {
    const auto found = automation::cdp::websocket_from_active_port(text, endpoint);
    return found ? std::optional<std::string>(found->base_url()) : std::nullopt;
  };
  // The first line is the port, which must equal the endpoint's, and the second is the socket's
  // path. Either style of line ending is accepted, so a carriage return must not end up in the
  // path.
  EXPECT_EQ(ws_url_from_active_port("9222\n/devtools/browser/abc\n", ep), "ws://127.0.0.1:9222/devtools/browser/abc");
  EXPECT_EQ(ws_url_from_active_port("9222\r\n/devtools/browser/abc\r\n", ep), "ws://127.0.0.1:9222/devtools/browser/abc");
  EXPECT_EQ(ws_url_from_active_port("9223\n/devtools/browser/abc\n", ep), std::nullopt);  // another browser
  // A file with only the port, or with a path lacking its leading slash, counts as no result.
  // Unlike websocket_at, this lookup does not let an exception out for a bad path.
  EXPECT_EQ(ws_url_from_active_port("9222\n", ep), std::nullopt);
  EXPECT_EQ(ws_url_from_active_port("9222\nrelative\n", ep), std::nullopt);
}

// A browser's error text is the peer's: its message shows it escaped and cut,
// while the text itself stays whole for the code that looks at it.
TEST(ProtocolErrors, ShowThePeersTextEscapedAndShort) {
  // Six characters that begin a terminal escape sequence and end in a line break, then 1,048,576
  // letters: one text to test both the escaping and the cut.
  const std::string peer = "\x1b[2J\r\n" + std::string(1u << 20, 'e');
  const automation::cdp::ProtocolError error("Runtime.evaluate", -32000, peer);
  const std::string shown = error.what();
  // rfind with position 0 can match only at the start, so this is a prefix test. The doubled
  // backslashes expect visible characters such as \x1b in the message, not the control bytes.
  EXPECT_EQ(shown.rfind("Protocol error (Runtime.evaluate): \\x1b[2J\\r\\neee", 0), 0u) << shown.substr(0, 80);
  EXPECT_LT(shown.size(), 300u);
  // Code that recognises an error by its wording must use protocol_message(), since what() is
  // altered and shortened.
  EXPECT_EQ(error.protocol_message(), peer);
}

}  // namespace
