// Requests, routes, storage state and the browser session against real headless Chromium.

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "support/marketplace_pages.hpp"
#include "support/marketplace_server.hpp"
#include "support/test_browser.hpp"

namespace {

using namespace std::chrono_literals;
using automation::PagePtr;
using automation::Request;
using vorlane_test::MarketplaceServer;
using vorlane_test::TestBrowser;

// A copy of what one request reported, taken while its callback runs so that a test can inspect it
// afterwards. An empty body means the request said it has none, which is different from a body of
// zero bytes.
struct Seen {
  std::string url;
  std::optional<std::string> body;
  std::map<std::string, std::string> headers;
};

// Waits for something a callback will set. The waiting goes through the page because callbacks run
// while the caller is inside a blocking client call; a plain sleep would leave them undelivered
// and the condition false until the limit.
template <typename Pred>
bool pump_until(const PagePtr& page, Pred done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The limit is looked at only after the condition failed, so a result that arrives during the
    // last 20 ms wait still counts.
    if (std::chrono::steady_clock::now() > end) return false;
    page->wait_for_timeout(std::chrono::milliseconds(20));
  }
  return true;
}

class CdpNetworkE2e : public ::testing::Test {
 protected:
  // The web server and the browser are members, so both already run when this starts. The tests
  // work in the browser's first context, and at(0) throws if it reports none.
  void SetUp() override {
    client_ = automation::default_client_loader()();
    client_->start();
    browser_ = client_->connect_over_cdp(automation::CdpEndpoint::parse(chrome_.cdp_url()));
    context_ = browser_->contexts().at(0);
  }
  // Stops the client while the browser it talks to is still alive, since the members are destroyed
  // only after this.
  void TearDown() override { client_->stop(); }

  // Records every request of `page` whose URL contains `part`.
  void record(const PagePtr& page, std::vector<Seen>& into, std::string part) {
    // The vector is held by reference and must outlive every delivery on this page, while the text
    // is copied because the parameter is gone once record returns.
    page->on_request([&into, part](Request& r) {
      if (r.url().find(part) != std::string::npos) into.push_back({r.url(), r.post_data(), r.headers()});
    });
  }

  // Declaration order matters: members are destroyed in reverse, so the handles and the client go
  // before the browser, and the browser before the server its pages load from.
  MarketplaceServer server_;
  TestBrowser chrome_;
  std::unique_ptr<automation::Client> client_;
  automation::BrowserPtr browser_;
  automation::BrowserContextPtr context_;
};

TEST_F(CdpNetworkE2e, SeedPostCarriesBodyAndHeadersAndFramesReportOnTheirPage) {
  auto page = context_->new_page();
  std::vector<Seen> seeds, plain;
  record(page, seeds, "/rufus/cl/streaming");
  record(page, plain, "/dp/");
  std::string frame = server_.origin("www.example.org") + "/frame/seed?tab=frame-tab&asin=B0FRAME";
  page->goto_url(server_.origin() + "/dp/B0SEED?tab=tab-7&iframe=" + frame);
  // Two posts are expected, one from the page and one from the frame on another host, both through
  // the observer set on the page alone.
  ASSERT_TRUE(pump_until(page, [&] { return seeds.size() >= 2; })) << seeds.size();

  const Seen* own = nullptr;
  const Seen* from_frame = nullptr;
  // Tells the two apart by host, as arrival order is not fixed. Two posts from the same document
  // would satisfy the count above but leave one pointer null, which the next assertion catches.
  for (const Seen& s : seeds) (s.url.find("www.example.org") != std::string::npos ? from_frame : own) = &s;
  ASSERT_TRUE(own && from_frame);
  ASSERT_TRUE(own->body);
  auto body = nlohmann::json::parse(*own->body);
  EXPECT_EQ(body.at("tabId"), "tab-7");
  EXPECT_EQ(body.at("asin"), "B0SEED");
  EXPECT_EQ(own->headers.at("content-type"), "application/json");
  EXPECT_EQ(own->headers.at("x-amz-rufus-test"), "1");
  ASSERT_TRUE(from_frame->body);
  EXPECT_EQ(nlohmann::json::parse(*from_frame->body).at("asin"), "B0FRAME");
  // A GET has no body.
  ASSERT_FALSE(plain.empty());
  EXPECT_FALSE(plain[0].body.has_value());
}

TEST_F(CdpNetworkE2e, LargeBodiesLeftOutOfTheEventAreFetched) {
  auto page = context_->new_page();
  // The script below fetches a relative path, which needs a page on the server's origin to resolve
  // against.
  page->goto_url(server_.origin() + "/blank");
  std::vector<Seen> posts;
  record(page, posts, "/big-post");
  server_.serve("/big-post", {.body = "ok"});
  // Bigger than what the client asks Chromium to inline in the request event.
  page->evaluate("() => fetch('/big-post', {method: 'POST', body: 'x'.repeat(3 * 1024 * 1024)}).then(() => 0)");
  ASSERT_TRUE(pump_until(page, [&] { return !posts.empty(); }));
  ASSERT_TRUE(posts[0].body);
  // The whole body must come back, 3 * 1024 * 1024 = 3145728 bytes, not a shortened one.
  EXPECT_EQ(posts[0].body->size(), 3u * 1024 * 1024);
}

// Chromium's postData reads a body that is not UTF-8 as Latin-1; the request
// handle must give the bytes the page sent, whether the event carries them or
// they are fetched afterwards.
TEST_F(CdpNetworkE2e, BodiesKeepTheBytesThePageSent) {
  struct Case {
    const char* name;
    // Pasted unchanged into the fetch options, so it has to be a single expression; the longer
    // cases wrap their loop in a function called on the spot.
    std::string script_body;  // a JavaScript expression for fetch's body
    std::string expected;
  };
  // Two rounds of 1 to 255 give 510 bytes, matching the script's i % 255 + 1: index 0 gives 1, 254
  // gives 255 and 255 starts again at 1.
  std::string every_byte;
  for (int round = 0; round < 2; ++round)
    for (int b = 1; b <= 0xFF; ++b) every_byte += static_cast<char>(b);
  std::string large;
  // Must stay the same formula as in the script of the large case. Since 7 is odd, each run of 256
  // bytes holds every value once, zero included; index 37 gives 259 % 256 = 3.
  for (std::size_t i = 0; i < 3u * 1024 * 1024; ++i) large += static_cast<char>(i * 7 % 256);
  // The expected text is written as UTF-8 bytes. Its literal is split after \x9f because a hex
  // escape takes every hex digit that follows, and the letter e would become part of it.
  const std::vector<Case> cases{
      {"bytes 01..ff twice", "(() => { const b = new Uint8Array(510); for (let i = 0; i < 510; i++) b[i] = i % 255 + 1;"
                             " return b.buffer; })()", every_byte},
      {"latin-1 looking", "new Uint8Array([0x7b, 0xff, 0xe9, 0x7d])", "\x7b\xff\xe9\x7d"},
      {"utf-8 text", "'{\"q\":\"Gr\\u00f6\\u00dfe \\u{1F600}\"}'", "{\"q\":\"Gr\xc3\xb6\xc3\x9f" "e \xf0\x9f\x98\x80\"}"},
      {"large, fetched after the event",
       "(() => { const b = new Uint8Array(3 * 1024 * 1024); for (let i = 0; i < b.length; i++) b[i] = i * 7 % 256;"
       " return b; })()",
       large},
  };
  auto page = context_->new_page();
  page->goto_url(server_.origin() + "/blank");
  server_.serve("/bytes-post", {.body = "ok"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Seen> posts;
    record(page, posts, "/bytes-post");
    page->evaluate("() => fetch('/bytes-post', {method: 'POST', body: " + c.script_body + "}).then(() => 0)");
    ASSERT_TRUE(pump_until(page, [&] { return !posts.empty(); }));
    ASSERT_TRUE(posts.back().body);
    EXPECT_EQ(posts.back().body->size(), c.expected.size());
    // Compared as a plain condition so that a mismatch does not print megabytes of binary data;
    // the size check before it gives a readable hint.
    EXPECT_TRUE(*posts.back().body == c.expected);
    // The old page's observer still refers to this round's vector, which ends with the round.
    // Sending the next request from a new tab keeps that observer from being called for it.
    page = context_->new_page();  // the next case's observer alone
    page->goto_url(server_.origin() + "/blank");
  }
  // Checks the server's side too: reading a body for the observer must not take it away from the
  // request that is sent.
  for (const auto& r : server_.requests_with_path_prefix("/bytes-post")) EXPECT_FALSE(r.body.empty());
}

TEST_F(CdpNetworkE2e, RouteAbortsOnlyMatchingHttpsRequestsAndLetsTheRestThrough) {
  MarketplaceServer plain({.https = false});
  const std::string ads = "ads.vorlane-test.example";
  int handled = 0;
  // The pattern fixes scheme, host and port, and leaves only the path open. The counter goes up
  // before the abort, so it counts handler runs.
  context_->route("https://" + ads + ":" + std::to_string(server_.port()) + "/**", [&](automation::Route& route) {
    ++handled;
    if (route.has_abort()) route.abort();
  });
  // A handler that throws, and one that leaves the request alone: both continue.
  context_->route("**/ping?i=thrower", [](automation::Route&) { throw std::runtime_error("handler bug"); });
  context_->route("**/ping?i=bystander", [](automation::Route&) {});

  auto page = context_->new_page();
  page->goto_url(server_.origin() + "/blank");
  std::string blocked = server_.origin(ads) + "/ping?i=blocked";
  // An aborted fetch rejects, and without its catch the whole Promise.all would reject and fail
  // the evaluate call. The other three have no catch, so they must really succeed.
  page->evaluate("() => Promise.all([fetch('" + blocked + "').catch(() => 0), fetch('/ping?i=thrower'),"
                 " fetch('/ping?i=bystander'), fetch('/ping?i=free')]).then(() => 0)");
  // Three of the four fetches may arrive: thrower, bystander and free.
  EXPECT_TRUE(server_.wait_for_requests("/ping", 3, 10s));
  EXPECT_EQ(handled, 1);

  // A tab opened later is covered too, and plain HTTP to the same host is not matched.
  auto later = context_->new_page();
  // The page itself is loaded over plain HTTP, so the relative fetch that follows goes to the
  // second server and shows up in that server's log.
  later->goto_url(plain.origin(ads) + "/blank");
  later->evaluate("() => fetch('/ping?i=plain-http').then(() => 0)");
  EXPECT_TRUE(plain.wait_for_request("/ping", 10s));
  later->evaluate("() => fetch('" + server_.origin(ads) + "/ping?i=blocked-later').catch(() => 0)");
  EXPECT_TRUE(later->wait_until(10s, [&] { return handled == 2; }));
  EXPECT_EQ(handled, 2);

  for (const auto& r : server_.requests_with_path_prefix("/ping"))
    EXPECT_EQ(r.target.find("blocked"), std::string::npos) << "reached the network: " << r.target;
  std::vector<std::string> targets;
  for (const auto& r : server_.requests_with_path_prefix("/ping")) targets.push_back(r.target);
  // An exact count, so a request sent twice would fail as well. The plain-http one is not among
  // them, having gone to the other server.
  EXPECT_EQ(targets.size(), 3u);
}

// The tab then shows the browser's error page, but its address, already when
// the navigation callbacks run, is the one it tried.
TEST_F(CdpNetworkE2e, ALoadTheRouteAbortedLeavesTheTabAtTheAddressItTried) {
  const std::string ads = "ads.vorlane-test.example";
  context_->route("https://" + ads + ":" + std::to_string(server_.port()) + "/**", [](automation::Route& route) {
    route.abort();
  });
  const std::string tried = server_.origin(ads) + "/x/c/click?adid=7";
  auto page = context_->new_page();
  std::vector<std::string> seen;
  // Reads the address inside the callback, so a wrong value that is corrected later would still be
  // recorded. The raw pointer keeps the callback from owning the page that stores it.
  page->on_frame_navigated([&seen, tab = page.get()] { seen.push_back(tab->url()); });
  try {
    page->goto_url(tried);
  } catch (const automation::NavigationError&) {
    // The browser reports the aborted load as a failed navigation.
  }
  EXPECT_TRUE(pump_until(page, [&] { return !seen.empty(); }));
  // Exactly one entry: neither the error page's own address nor a second callback for the same
  // load is accepted.
  EXPECT_EQ(seen, std::vector<std::string>{tried});
  EXPECT_EQ(page->url(), tried);
  EXPECT_TRUE(server_.requests_with_path_prefix("/x/c/click").empty());
}

// Tabs that answer nothing: an alert() this client saw open, one opened while
// another client watched, a page stuck in a script. A storage read waits for
// them once, briefly, and then not at all until they answer again; a script
// with a time limit gives up as soon, or at once where a dialog is known.
TEST_F(CdpNetworkE2e, StorageStateAndScriptsStayFastBesideDialogsAndHungTabs) {
  server_.serve("/test/blank", {.body = "<!doctype html><title>Blank</title>"});
  // The endless loop starts 100 ms after the script runs, which gives the load time to finish and
  // goto_url time to return.
  server_.serve("/test/hang", {.body = "<!doctype html><script>setTimeout(function () { for (;;) {} }, 100);</script>"});
  auto market = context_->new_page();
  market->goto_url(server_.origin() + "/cookies?ls=color:blue");
  auto seen_dialog = context_->new_page();
  seen_dialog->goto_url(server_.origin("seen.example") + "/test/blank");
  // The alert is put off with a timer so that evaluate can return first; opened directly, it would
  // block the script and this call with it.
  seen_dialog->evaluate("() => { setTimeout(() => alert('seen'), 0); return 0; }");
  vorlane_test::DialogTab other_dialog(chrome_.cdp_url(), server_.origin("other.example") + "/test/blank");
  auto hung = context_->new_page();
  hung->goto_url(server_.origin("busy.example") + "/test/hang");
  // Gives the alert and the endless loop time to begin, and lets the client take in the dialog
  // event before anything is measured.
  market->wait_for_timeout(std::chrono::milliseconds(300));

  for (const auto limit : {2000ms, 500ms}) {  // the second read skips every stuck tab
    const auto started = std::chrono::steady_clock::now();
    const auto state = context_->storage_state();
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit);
    // Speed alone proves little, since a read that skipped every tab would be fast too. The
    // responsive tab's origin must still be in the state.
    bool market_read = false;
    for (const auto& origin : state.at("origins")) market_read = market_read || origin.at("origin") == server_.origin();
    EXPECT_TRUE(market_read) << state.dump();
  }
  const auto started = std::chrono::steady_clock::now();
  // The limit is 5 seconds but the call must fail within 100 ms, so the known dialog ends it and
  // not the clock. The same limit on the responsive tab then gives a normal result.
  EXPECT_THROW(seen_dialog->evaluate("() => 1", {.timeout = std::chrono::milliseconds(5000)}), automation::TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_EQ(market->evaluate("() => 1", {.timeout = std::chrono::milliseconds(5000)}), 1);
  EXPECT_TRUE(server_.requests_with_path_prefix(vorlane_test::DialogTab::kDialogClosedPath).empty());
}

TEST_F(CdpNetworkE2e, StorageStateHasCookiesOfBothSitesAndLocalStorageOfOpenOrigins) {
  auto us = context_->new_page();
  us->goto_url(server_.origin() + "/cookies?ls=color:blue");
  auto jp = context_->new_page();
  // The set parameter is percent-encoded and decodes to "jp-cookie=v1; Path=/". It names no
  // Domain, so the cookie belongs to that exact host and is reported without a leading dot.
  jp->goto_url(server_.origin("www.amazon.co.jp") + "/cookies?set=" + "jp-cookie%3Dv1%3B%20Path%3D%2F" + "&ls=lang:ja");

  auto state = context_->storage_state();
  std::map<std::string, nlohmann::json> cookies;
  for (const auto& c : state.at("cookies")) cookies[c.at("name").get<std::string>() + "@" + c.at("domain").get<std::string>()] = c;
  // Gives a null value when no cookie has the name. Calling at() on that null throws, so the
  // one-line checks below also fail the test if their cookie is missing.
  auto find = [&](const std::string& name) -> nlohmann::json {
    for (auto& [key, c] : cookies)
      if (c.at("name") == name) return c;
    return nullptr;
  };
  auto session = find("session-cookie");
  ASSERT_FALSE(session.is_null()) << state.dump();
  EXPECT_EQ(session.at("expires"), -1);
  EXPECT_EQ(session.at("secure"), true);
  EXPECT_EQ(session.at("sameSite"), "None");
  auto persistent = find("persistent-cookie");
  ASSERT_FALSE(persistent.is_null());
  // The expiry is a point in time and not a lifetime: 1e9 seconds after the epoch lies in 2001,
  // far above any plausible max-age.
  EXPECT_GT(persistent.at("expires").get<double>(), 1e9);
  EXPECT_EQ(find("httponly-cookie").at("httpOnly"), true);
  EXPECT_EQ(find("strict-cookie").at("sameSite"), "Strict");
  EXPECT_EQ(find("plain-cookie").at("sameSite"), "Lax");
  // The leading dot marks a cookie that is shared with subdomains.
  EXPECT_EQ(find("domain-cookie").at("domain"), ".amazon.com");
  auto jp_cookie = find("jp-cookie");
  ASSERT_FALSE(jp_cookie.is_null()) << state.dump();
  EXPECT_EQ(jp_cookie.at("domain"), "www.amazon.co.jp");
  for (const auto& c : state.at("cookies"))
    for (const char* key : {"name", "value", "domain", "path", "expires", "httpOnly", "secure", "sameSite"})
      EXPECT_TRUE(c.contains(key)) << key;

  // Filled from the items, so an origin listed with empty storage gets no entry here and does not
  // count towards the size checked at the end.
  std::map<std::string, std::map<std::string, std::string>> origins;
  for (const auto& o : state.at("origins"))
    for (const auto& item : o.at("localStorage")) origins[o.at("origin")][item.at("name")] = item.at("value");
  // A missing origin or key reads as an empty string here, so it shows up as a mismatch instead of
  // an exception.
  EXPECT_EQ(origins[server_.origin()]["color"], "blue");
  EXPECT_EQ(origins[server_.origin("www.amazon.co.jp")]["lang"], "ja");
  EXPECT_EQ(origins[server_.origin("www.amazon.co.jp")]["vorlane-test-origin"], server_.origin("www.amazon.co.jp"));
  EXPECT_EQ(origins.size(), 2u);  // about:blank has no origin of its own
}

TEST_F(CdpNetworkE2e, ANewContextKeepsItsOwnCookiesAndPages) {
  auto other = browser_->new_context();
  auto contexts = browser_->contexts();
  // The order is checked as well: the first context stays at index 0, which SetUp relies on, and
  // the new one follows it.
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_EQ(contexts[0], context_);
  EXPECT_EQ(contexts[1], other);
  auto page = other->new_page();
  page->goto_url(server_.origin() + "/test/set-login");
  EXPECT_EQ(other->pages().size(), 1u);
  auto names = [](const nlohmann::json& state) {
    std::vector<std::string> out;
    for (const auto& c : state.at("cookies")) out.push_back(c.at("name"));
    return out;
  };
  // The login cookie must be in the context that loaded the page and in no other. The first
  // context can be expected to be empty because each test gets its own fixture, and with it its
  // own browser.
  EXPECT_EQ(names(other->storage_state()), std::vector<std::string>{"at-main"});
  EXPECT_TRUE(names(context_->storage_state()).empty());
}

}  // namespace
