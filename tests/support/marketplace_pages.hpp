#pragma once
// The built-in pages of the imitation marketplace. They are served for ANY host
// name (the test browser maps every host to loopback), are tiny, and depend only
// on the request, so a test gets the same page every time.
//
// Pages (query parameters are percent-decoded; "1" switches a flag on):
//
//   /                      Marketplace home. <div id="nav-tools"> reads
//                          "Hello, Sign in Account & Lists" without an `at-main`
//                          cookie and "Hello, Maria Account & Lists" with one.
//                          On load it stores localStorage "vorlane-test-origin" =
//                          location.origin.
//       nav=TEXT           the nav-tools text, exactly (any language, white space)
//       no_nav=1           no nav-tools element at all
//
//   /ap/signin             Login page (no nav-tools unless nav= is given). Stands
//                          in for the person: the service never types or clicks.
//       login_after_ms=N   after N ms the page fetches /test/set-login (passing on
//                          name=, value=, domain= below), which sets the cookie
//       name=, value=, domain=   passed on to /test/set-login
//       after_login=URL    once the cookie is set, the page goes to URL
//       nav=TEXT           adds a nav-tools element with that text
//
//   /test/set-login        Answers "ok" with Set-Cookie
//                          NAME=VALUE; Domain=D; Path=/; Secure; SameSite=None
//       name=              cookie name, default "at-main"
//       value=             cookie value, default "test-login-token"
//       domain=            default: the parent domain of the Host (.amazon.com for
//                          www.amazon.com:PORT, .amazon.co.jp for www.amazon.co.jp);
//                          "host" or empty: no Domain attribute (host-only cookie)
//
//   /dp/<ASIN>             Product page, with the same nav-tools as the home page.
//                          From a DOMContentLoaded listener it POSTs (fetch) JSON
//                          {"tabId":TAB,"asin":ASIN,"question":Q} with
//                          content-type: application/json and x-amz-rufus-test: 1 to
//                          /rufus/cl/streaming?marketplace=test (the seed request).
//       tab=TAB            the tab id, default "test-tab-1"
//       tab_in_url=1       the tab id goes in the URL (?tabId=TAB&...) and the body
//                          has no "tabId"
//       seed_delay_ms=N    sends the POST N ms after DOMContentLoaded
//       seeds=2            sends two POSTs (the second asks SECOND_QUESTION)
//       no_seed=1          sends nothing
//       nul_in_body=1      the body ends with a NUL byte after the JSON
//       seed_body=bytes    the body is instead the 510 bytes 0x01..0xFF twice (an
//                          ArrayBuffer view: not UTF-8)
//       seed_body=stream   the body is the JSON as a ReadableStream (duplex 'half'),
//                          which the browser reports without a body
//       latin1_header=1    adds x-name: Größe, sent by the browser as Latin-1 bytes
//       seed_path=P        posts to path P instead (e.g. a wrongly cased path)
//       beacon=URL         first POSTs (no-cors) {"tabId":"beacon"} to URL, e.g. a
//                          metrics beacon that names the streaming path in its query
//       pad_bytes=N        the seed body also carries "pad": N times "x"
//       stall=1            the page never reaches DOMContentLoaded (a parser-blocking
//                          script from /hang); seed_delay_ms counts from the page's start
//       ping_after_ms=N    GETs /ping?after=N N ms after DOMContentLoaded (a
//                          marker: whether it came before the capture ended)
//       popup=URL          window.open(URL) after load (needs a browser started
//                          with --disable-popup-blocking; see test_browser.hpp)
//       iframe=URL         embeds <iframe src=URL>
//       nav=, no_nav=      as on the home page
//
//   /rufus/cl/streaming    200 text/event-stream; the body depends only on the
//                          request body (see streaming_answer), so a replayed
//                          request can be compared with the original.
//
//   /frame/seed            For a cross-site iframe (e.g. https://www.example.org:PORT/frame/seed):
//                          on DOMContentLoaded POSTs the same kind of JSON to
//                          /rufus/cl/streaming on its own origin.
//       tab=, asin=        default "frame-tab" and "B0FRAME"
//
//   /many                  Fires n fetches at once to /ping?i=K, and when all have
//                          settled fetches /many-done?ok=A&failed=B.
//       n=N                default 2000
//   /ping, /many-done      "pong" / "done"
//
//   /cookies               Sets cookies and web storage for storage-state tests.
//                          Without set=: session-cookie (session, Secure,
//                          SameSite=None), persistent-cookie (Max-Age=86400),
//                          httponly-cookie (HttpOnly), lax-cookie (SameSite=Lax),
//                          strict-cookie (SameSite=Strict), plain-cookie (no
//                          attributes) and domain-cookie (Domain=parent, Max-Age=3600).
//       set=RAW            (repeatable) each is one Set-Cookie value, verbatim,
//                          instead of the default set
//       ls=KEY:VALUE       (repeatable) localStorage entries, besides
//                          "vorlane-test-origin"; sessionStorage gets
//                          "vorlane-test-session" = "1"
//       ls_repeat=KEY:N    (repeatable) a localStorage entry KEY of N times "x",
//                          for a storage state of any size
//
//   /slow?ms=N             A small page answered after N ms (default 1000).
//   /hang                  Never answered (the connection stays open).
//   /redirect?to=URL       302 to URL.
//   /blank                 An empty page.
//
// Anything else is 404.

#include <optional>
#include <string>
#include <vector>

namespace vorlane_test {

struct ReceivedRequest;
struct Response;

inline constexpr const char* kSignedOutNav = "Hello, Sign in Account & Lists";
inline constexpr const char* kSignedInNav = "Hello, Maria Account & Lists";
inline constexpr const char* kSeedQuestion = "What is this product made of?";
inline constexpr const char* kSecondQuestion = "Is it waterproof?";
inline constexpr const char* kDefaultTab = "test-tab-1";
inline constexpr const char* kDefaultLoginValue = "test-login-token";

// The built-in page for the request, or nothing when no page has that path.
std::optional<Response> builtin_page(const ReceivedRequest& request);

// Values of a query parameter in a request target, percent-decoded ('+' is a
// space), in order. A parameter written without '=' has the empty value.
std::vector<std::string> query_values(const std::string& target, const std::string& name);
std::optional<std::string> query_value(const std::string& target, const std::string& name);

// A cookie's value from the request's Cookie header.
std::optional<std::string> request_cookie(const ReceivedRequest& request, const std::string& name);

// ".amazon.com" for "www.amazon.com:8443", ".amazon.co.jp" for "www.amazon.co.jp";
// empty for localhost and IP addresses (those get host-only cookies).
std::string parent_cookie_domain(const std::string& host_header);

// The streaming endpoint's answer body for a request body.
std::string streaming_answer(const std::string& request_body);

}  // namespace vorlane_test
