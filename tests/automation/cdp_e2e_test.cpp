// The CDP client against real headless Chromium and the imitation marketplace.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "automation/cdp/client.hpp"
#include "automation/cdp/page.hpp"
#include "support/marketplace_server.hpp"
#include "support/test_browser.hpp"

namespace {

using namespace std::chrono_literals;
using automation::BrowserContextPtr;
using automation::BrowserPtr;
using automation::PagePtr;
using automation::Request;
using vorlane_test::MarketplaceServer;
using vorlane_test::TestBrowser;

// Pumps events on `page` until `done()` or about ten seconds pass.
template <typename Pred>
bool pump_until(const PagePtr& page, Pred done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    page->wait_for_timeout(std::chrono::milliseconds(20));
  }
  return true;
}

class CdpE2e : public ::testing::Test {
 protected:
  void SetUp() override { client_ = automation::default_client_loader()(); client_->start(); }
  void TearDown() override { client_->stop(); }

  BrowserPtr connect(TestBrowser& browser) { return client_->connect_over_cdp(automation::CdpEndpoint::parse(browser.cdp_url())); }

  MarketplaceServer server_;
  std::unique_ptr<automation::Client> client_;
};

TEST_F(CdpE2e, ConnectsByHttpOrWebSocketAndListsExistingTabs) {
  std::string home = server_.origin() + "/";
  std::string product = server_.origin() + "/dp/B0EXISTING?no_seed=1";
  TestBrowser chrome({.extra_args = {home}});
  {
    // Headless Chromium takes one start URL: the second tab comes from an earlier connection.
    auto earlier = automation::default_client_loader()();
    earlier->connect_over_cdp(automation::CdpEndpoint::parse(chrome.cdp_url()))->contexts().at(0)->new_page()->goto_url(product);
    earlier->stop();
  }
  ASSERT_TRUE(server_.wait_for_request("/", 15s));

  auto browser = connect(chrome);
  auto contexts = browser->contexts();
  ASSERT_EQ(contexts.size(), 1u);
  auto pages = contexts[0]->pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NE(pages[0]->id(), pages[1]->id());
  ASSERT_TRUE(pump_until(pages[0], [&] {
    auto a = pages[0]->url(), b = pages[1]->url();
    return (a == home && b == product) || (a == product && b == home);
  })) << pages[0]->url() << " " << pages[1]->url();

  // A ws:// URL connects directly, and a second connection sees the same tabs.
  auto version = vorlane_test::local_http_get(chrome.port(), "/json/version");
  ASSERT_TRUE(version);
  std::string ws = nlohmann::json::parse(version->body).at("webSocketDebuggerUrl");
  auto other_client = automation::default_client_loader()();
  auto direct = other_client->connect_over_cdp(automation::CdpEndpoint::parse_websocket(ws));
  EXPECT_EQ(direct->contexts()[0]->pages().size(), 2u);
  EXPECT_EQ(direct->contexts()[0]->pages()[0]->evaluate("() => 6 * 7"), 42);
  other_client->stop();
}

TEST_F(CdpE2e, NewTabsAndPopupsAreAnnouncedBeforeTheirFirstEvents) {
  // Scripts evaluated by the client carry no user gesture, so the pop-up needs the blocker off.
  TestBrowser chrome({.extra_args = {"--disable-popup-blocking"}});
  auto browser = connect(chrome);
  auto context = browser->contexts().at(0);
  std::vector<PagePtr> announced;
  std::map<std::uint64_t, std::vector<std::string>> requests;  // by page id
  context->on_page([&](PagePtr page) {
    announced.push_back(page);
    page->on_request([&requests, id = page->id()](Request& r) { requests[id].push_back(r.url()); });
  });

  PagePtr page = context->new_page();
  ASSERT_EQ(announced.size(), 1u);  // delivered inside new_page
  EXPECT_EQ(announced[0], page);
  EXPECT_EQ(page->url(), "about:blank");

  std::string popup = server_.origin() + "/?popup_first=1";
  page->goto_url(server_.origin() + "/dp/B0POPUP?no_seed=1");
  page->evaluate("() => { window.open('" + popup + "'); }");
  ASSERT_TRUE(pump_until(page, [&] { return announced.size() == 2; }));
  // The popup's very first request (its document) reached the handler set up in on_page.
  auto& popup_requests = requests[announced[1]->id()];
  ASSERT_TRUE(pump_until(page, [&] { return !popup_requests.empty(); }));
  EXPECT_EQ(popup_requests.front(), popup);
  EXPECT_TRUE(pump_until(page, [&] { return announced[1]->url() == popup; })) << announced[1]->url();
  EXPECT_EQ(context->pages().size(), 3u);
}

TEST_F(CdpE2e, GotoWaitsForDomContentLoadedAndReportsFailures) {
  TestBrowser chrome;
  auto browser = connect(chrome);
  auto page = browser->contexts().at(0)->new_page();
  int navigations = 0;
  page->on_frame_navigated([&] { ++navigations; });

  std::string url = server_.origin() + "/dp/B0GOTO?no_seed=1";
  page->goto_url(url);
  EXPECT_EQ(page->url(), url);
  EXPECT_EQ(page->evaluate("() => document.readyState") != "loading", true);
  EXPECT_GE(navigations, 1);

  // Same-document: returns at once and the URL follows.
  page->goto_url(url + "#reviews", {.timeout = std::chrono::milliseconds(5000)});
  EXPECT_EQ(page->url(), url + "#reviews");

  // A refused connection names the network error.
  const vorlane_test::ReservedPort reserved;
  const int closed_port = reserved.port();
  try {
    page->goto_url("http://127.0.0.1:" + std::to_string(closed_port) + "/", {.timeout = std::chrono::milliseconds(10000)});
    FAIL() << "navigation to a closed port succeeded";
  } catch (const automation::TimeoutError&) {
    FAIL() << "reported as a time-out";
  } catch (const automation::NavigationError& e) {
    EXPECT_NE(std::string(e.what()).find("net::ERR_CONNECTION_REFUSED"), std::string::npos) << e.what();
  }

  // A server that never answers runs into the time-out, in about the time given.
  server_.serve("/hang", {.never_answer = true});
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(page->goto_url(server_.origin() + "/hang", {.timeout = std::chrono::milliseconds(700)}), automation::TimeoutError);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 5s);

  // The page is still usable after all that.
  page->goto_url(url);
  EXPECT_EQ(page->evaluate("() => location.pathname"), "/dp/B0GOTO");
  // JavaScript strings may hold a lone surrogate; the answer still arrives, the
  // surrogate read as U+FFFD, instead of being dropped as malformed JSON.
  EXPECT_EQ(page->evaluate("() => 'a' + String.fromCharCode(0xd800) + 'b'"), "a\xEF\xBF\xBD" "b");
}

TEST_F(CdpE2e, CallbacksMayCallTheClientWhileEventsKeepFlowing) {
  TestBrowser chrome;
  auto browser = connect(chrome);
  auto context = browser->contexts().at(0);
  auto page = context->new_page();
  PagePtr opened_inside;
  std::vector<std::string> seen;
  page->on_request([&](Request& r) {
    seen.push_back(r.url());
    if (!opened_inside && r.url().find("/rufus/cl/streaming") != std::string::npos) {
      // Re-entrant: open a tab and evaluate from inside the event.
      opened_inside = context->new_page();
      EXPECT_EQ(opened_inside->evaluate("() => 1 + 1"), 2);
    }
  });
  page->goto_url(server_.origin() + "/dp/B0NEST");
  ASSERT_TRUE(pump_until(page, [&] { return opened_inside != nullptr; }));
  EXPECT_EQ(context->pages().size(), 3u);
  // Arrival order: the document first, the seed POST after it.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_NE(seen[0].find("/dp/B0NEST"), std::string::npos);
}

TEST_F(CdpE2e, ClosingAPageDuringAWaitFailsItWithThePageClosedText) {
  TestBrowser chrome({.extra_args = {"--disable-popup-blocking"}});
  auto browser = connect(chrome);
  auto context = browser->contexts().at(0);
  auto page = context->new_page();
  PagePtr popup;
  context->on_page([&](PagePtr p) { popup = p; });
  server_.serve("/closes-itself", {.body = "<script>setTimeout(() => window.close(), 300)</script>closing"});
  page->goto_url(server_.origin() + "/dp/B0CLOSE?no_seed=1");
  page->evaluate("() => { window.open('" + server_.origin() + "/closes-itself'); }");
  ASSERT_TRUE(pump_until(page, [&] { return popup != nullptr; }));
  bool close_event = false;
  popup->on_close([&] { close_event = true; });
  auto start = std::chrono::steady_clock::now();
  try {
    popup->wait_for_timeout(std::chrono::milliseconds(15000));
    FAIL() << "wait on a closed page returned normally";
  } catch (const automation::TargetClosedError& e) {
    EXPECT_NE(std::string(e.what()).find(automation::kTargetClosedMessage), std::string::npos);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(close_event);
  EXPECT_THROW(popup->evaluate("() => 1"), automation::TargetClosedError);
  EXPECT_EQ(context->pages().size(), 2u);

  // close() of our own tab: the close event comes inside the call.
  bool own_closed = false;
  page->on_close([&] { own_closed = true; });
  page->close();
  EXPECT_TRUE(own_closed);
  EXPECT_EQ(context->pages().size(), 1u);
}

TEST_F(CdpE2e, ABrowserKilledDuringAWaitFailsThatAndEveryLaterCall) {
  TestBrowser chrome;
  auto browser = connect(chrome);
  auto page = browser->contexts().at(0)->new_page();
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);
    chrome.kill_now();
  });
  auto start = std::chrono::steady_clock::now();
  try {
    page->wait_for_timeout(std::chrono::milliseconds(20000));
    ADD_FAILURE() << "wait survived the browser";
  } catch (const automation::TargetClosedError& e) {
    EXPECT_NE(std::string(e.what()).find(automation::kTargetClosedMessage), std::string::npos);
  }
  killer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THROW(page->evaluate("() => 1"), automation::TargetClosedError);
  EXPECT_THROW(page->goto_url("https://www.amazon.com/"), automation::TargetClosedError);
  EXPECT_THROW(browser->contexts().at(0)->new_page(), automation::TargetClosedError);
}

TEST_F(CdpE2e, EvaluateReturnsJsonAndRaisesScriptErrors) {
  TestBrowser chrome;
  auto browser = connect(chrome);
  auto page = browser->contexts().at(0)->new_page();
  page->goto_url(server_.origin() + "/");
  EXPECT_EQ(page->evaluate("() => ({a: [1, 'x', null], b: true})"),
            nlohmann::json({{"a", {1, "x", nullptr}}, {"b", true}}));
  EXPECT_EQ(page->evaluate("() => undefined"), nullptr);
  EXPECT_EQ(page->evaluate("async () => { await new Promise(r => setTimeout(r, 10)); return 'later'; }"), "later");
  EXPECT_EQ(page->evaluate("() => { const e = document.querySelector('#nav-tools'); return e ? e.textContent : ''; }"),
            "Hello, Sign in Account & Lists");
  EXPECT_THROW(page->evaluate("() => { throw new Error('boom'); }"), std::runtime_error);
  EXPECT_THROW(page->evaluate("() => {"), std::runtime_error);
}

TEST_F(CdpE2e, StoppingLeavesTabsRunningUnpausedAndUnrouted) {
  TestBrowser chrome;
  {
    auto browser = connect(chrome);
    auto context = browser->contexts().at(0);
    context->route("https://blocked.example:" + std::to_string(server_.port()) + "/**",
                   [](automation::Route& r) { r.abort(); });
    auto page = context->new_page();
    page->goto_url(server_.origin() + "/dp/B0STOP?no_seed=1");
    client_->stop();
  }
  // A fresh connection finds the tab alive and answering, and the route gone.
  auto again = automation::default_client_loader()();
  auto browser = again->connect_over_cdp(automation::CdpEndpoint::parse(chrome.cdp_url()));
  auto pages = browser->contexts().at(0)->pages();
  ASSERT_EQ(pages.size(), 2u);
  for (auto& page : pages) EXPECT_NO_THROW(page->evaluate("() => document.readyState"));
  server_.serve("/after-stop", {.body = "ok"});
  std::string target = "https://blocked.example:" + std::to_string(server_.port()) + "/after-stop";
  pages[1]->evaluate("() => fetch('" + target + "').catch(() => 0)");
  EXPECT_TRUE(server_.wait_for_request("/after-stop", 10s));
  again->stop();
  client_->start();
}

TEST_F(CdpE2e, BrowserCloseThroughTheSessionEndsTheBrowser) {
  TestBrowser chrome;
  auto browser = connect(chrome);
  auto session = browser->new_browser_cdp_session();
  EXPECT_NO_THROW(session->send("Browser.close"));
  EXPECT_TRUE(chrome.wait_for_exit(15s));
}

}  // namespace

namespace {

// Two clients on one browser, as two commands run at once: each sets up only
// the tabs it opened itself. The other's tab runs at once (it is not held
// paused by a client that does not use it) and brings that client no events.
// A connection that hears only of its own tabs still lists the others when
// asked, and still learns at once when its tab crashes or the person closes it.
TEST_F(CdpE2e, AnOwnTabsConnectionListsOtherTabsAndHearsItsOwnEnd) {
  TestBrowser chrome;
  vorlane_test::open_tabs(chrome.cdp_url(), {server_.origin() + "/dp/B0PERSON1?no_seed=1"});
  auto browser = client_->connect_over_cdp(automation::CdpEndpoint::parse(chrome.cdp_url()), {.only_own_tabs = true});
  auto context = browser->contexts().at(0);
  EXPECT_FALSE(context->has_on());
  EXPECT_EQ(context->pages().size(), 2u);  // the start tab and the person's
  EXPECT_EQ(context->pages().size(), 2u);  // listed again, not attached twice

  struct Case {
    const char* name;
    std::function<void(const PagePtr&)> end_it;
  };
  const Case cases[] = {
      {"crashed", [](const PagePtr& page) { page->start_goto("chrome://crash"); }},
      {"closed by the person",
       [&](const PagePtr& page) {
         const auto& id = dynamic_cast<automation::cdp::CdpPage&>(*page).target_id();
         ASSERT_TRUE(vorlane_test::local_http_get(chrome.port(), "/json/close/" + id));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = context->new_page();
    page->goto_url(server_.origin() + "/dp/B0OWNEND?no_seed=1", {.timeout = 15s});
    bool closed = false;
    page->on_close([&] { closed = true; });
    c.end_it(page);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(page->wait_for_timeout(20s), automation::TargetClosedError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(closed);
  }
  // The crashed one is still a tab ("Aw, Snap!"); the closed one is gone.
  EXPECT_EQ(context->pages().size(), 3u);
}

TEST_F(CdpE2e, AClientSeesNothingOfTheTabsAnotherClientOpens) {
  TestBrowser chrome;
  std::mutex mu;
  std::vector<std::string> requests_seen_by_a;
  automation::cdp::ClientOptions options;
  options.browser.router.tap = [&](std::string_view message) {
    if (message.find("\"Network.requestWillBeSent\"") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    requests_seen_by_a.emplace_back(message.substr(0, 300));
  };
  automation::cdp::CdpClient a(options);
  a.start();
  auto a_browser = a.connect_over_cdp(automation::CdpEndpoint::parse(chrome.cdp_url()));
  auto a_context = a_browser->contexts().at(0);
  auto a_page = a_context->new_page();  // A's own tab, idle

  auto b_browser = connect(chrome);
  auto b_page = b_browser->contexts().at(0)->new_page();
  int seeds = 0;
  b_page->on_request([&](Request& r) { seeds += r.url().find("/rufus/cl/streaming") != std::string::npos; });
  b_page->goto_url(server_.origin() + "/dp/B0OTHERTAB", {.timeout = 15s});
  ASSERT_TRUE(pump_until(b_page, [&] { return seeds == 1; }));

  // A sits in a wait of its own while B's tab loads again: nothing of it reaches A.
  b_page->goto_url(server_.origin() + "/dp/B0OTHERTAB2", {.timeout = 15s});
  a_page->wait_for_timeout(200ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(requests_seen_by_a, std::vector<std::string>{});
  EXPECT_EQ(a_context->pages().size(), 3u);  // A still lists every tab (B's included)
  a.stop();
}

}  // namespace
