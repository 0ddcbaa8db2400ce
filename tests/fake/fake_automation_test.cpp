// The fake stands in for the real client in many unit tests; these pin down the
// behaviour those tests lean on: when events arrive, time, closing, the log.

#include <gtest/gtest.h>

#include "support/fake_automation.hpp"

namespace vorlane_test {
namespace {

TEST(FakeAutomation, EventsArriveOnlyInsideBlockingCallsAndMayReenter) {
  auto browser = std::make_shared<FakeBrowser>();
  auto page = browser->add_context()->add_page("https://www.amazon.com/");
  std::vector<std::string> seen;
  page->on_request([&](automation::Request& request) {
    seen.push_back(request.url());
    // A callback calling the fake again: the nested call keeps delivering.
    if (request.url() == "https://a/1") page->evaluate("() => 1");
  });
  browser->hub().post([&] { page->emit_request("https://a/1"); });
  browser->hub().post([&] { page->emit_request("https://a/2"); });
  EXPECT_TRUE(seen.empty());
  page->bring_to_front();
  EXPECT_EQ(seen, (std::vector<std::string>{"https://a/1", "https://a/2"}));
  EXPECT_EQ(browser->hub().pending(), 0u);

  browser->hub().post([] { throw std::runtime_error("callback failed"); });
  EXPECT_NO_THROW(page->bring_to_front());
  EXPECT_EQ(browser->hub().dropped_errors, std::vector<std::string>{"callback failed"});
}

TEST(FakeAutomation, TimedEventsFollowTheFakeClockThroughWaits) {
  FakeClock clock(100.0);
  auto browser = std::make_shared<FakeBrowser>(&clock);
  auto page = browser->add_context()->add_page();
  std::vector<double> at;
  browser->hub().post_after(1.5, [&] { at.push_back(clock.now()); });
  browser->hub().post_after(0.5, [&] { at.push_back(clock.now()); });
  page->wait_for_timeout(std::chrono::milliseconds(1000));
  EXPECT_EQ(at, (std::vector<double>{100.5}));
  EXPECT_DOUBLE_EQ(clock.now(), 101.0);
  page->wait_for_timeout(std::chrono::milliseconds(1000));
  EXPECT_EQ(at, (std::vector<double>{100.5, 101.5}));
  EXPECT_EQ(page->waits, (std::vector<double>{1000, 1000}));
}

TEST(FakeAutomation, ClosingFiresCloseAndLaterWaitsThrow) {
  FakeClock clock;
  auto browser = std::make_shared<FakeBrowser>(&clock);
  auto context = browser->add_context();
  auto page = context->add_page();
  int closes = 0;
  page->on_close([&] { ++closes; });
  browser->hub().post_after(0.2, [&] { page->close_externally(); });
  EXPECT_THROW(page->wait_for_timeout(std::chrono::milliseconds(1000)), automation::TargetClosedError);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(context->pages().empty());
  EXPECT_THROW(page->goto_url("https://x/"), automation::TargetClosedError);

  context->close_all();
  EXPECT_THROW(context->storage_state(), automation::TargetClosedError);
  try {
    context->storage_state();
  } catch (const automation::TargetClosedError& error) {
    EXPECT_NE(std::string(error.what()).find(automation::kTargetClosedMessage), std::string::npos);
  }
}

TEST(FakeAutomation, NewPageEventTimings) {
  struct Case {
    PageEventTiming timing;
    int events_when_new_page_returns;
    int events_after_next_blocking_call;
  };
  for (const Case& c : {Case{PageEventTiming::kDuringNewPage, 1, 1}, Case{PageEventTiming::kAfterNewPage, 0, 1},
                        Case{PageEventTiming::kNever, 0, 0}}) {
    auto browser = std::make_shared<FakeBrowser>();
    auto context = browser->add_context();
    context->page_event_timing = c.timing;
    int events = 0;
    context->on_page([&](automation::PagePtr) { ++events; });
    auto page = context->new_page();
    EXPECT_EQ(events, c.events_when_new_page_returns);
    page->bring_to_front();
    EXPECT_EQ(events, c.events_after_next_blocking_call);
  }
}

TEST(FakeAutomation, AnotherTabsEventCanArriveFirstDuringNewPage) {
  auto browser = std::make_shared<FakeBrowser>();
  auto context = browser->add_context();
  std::vector<std::string> order;
  context->on_page([&](automation::PagePtr page) { order.push_back(page->url()); });
  context->during_new_page = [](FakeContext& ctx, const std::shared_ptr<FakePage>&) {
    ctx.open_external_page("https://popup/");
  };
  context->new_page();
  EXPECT_EQ(order, (std::vector<std::string>{"https://popup/", "about:blank"}));
  EXPECT_EQ(context->pages().size(), 2u);
}

TEST(FakeAutomation, CallLogAndClient) {
  auto browser = std::make_shared<FakeBrowser>();
  browser->add_context()->add_page();
  auto client = std::make_shared<FakeClient>(browser);
  auto made = loader_for(client)();
  made->start();
  auto connected = made->connect_over_cdp(automation::CdpEndpoint::parse("http://127.0.0.1:9222"));
  auto context = connected->contexts().front();
  auto page = context->new_page();
  page->goto_url("https://www.amazon.com/", {.timeout = std::chrono::milliseconds(0)});
  page->bring_to_front();
  context->storage_state();
  made->stop();
  EXPECT_EQ(browser->calls(),
            (std::vector<std::string>{"load", "start", "connect http://127.0.0.1:9222", "contexts", "new_page",
                                      "goto https://www.amazon.com/ timeout=0", "bring_to_front", "storage_state",
                                      "stop"}));
  EXPECT_EQ(page->url(), "https://www.amazon.com/");
  EXPECT_EQ(client->starts, 1);
  EXPECT_EQ(client->stops, 1);

  auto calls = std::make_shared<int>(0);
  EXPECT_THROW(failing_loader("gone", calls)(), std::runtime_error);
  EXPECT_EQ(*calls, 1);
}

TEST(FakeAutomation, BrowserCloseCommandShutsTheBrowserDown) {
  auto browser = std::make_shared<FakeBrowser>();
  auto page = browser->add_context()->add_page();
  browser->new_browser_cdp_session()->send("Browser.close");
  EXPECT_TRUE(browser->closed());
  EXPECT_TRUE(page->closed());
  browser->close_available = false;
  EXPECT_THROW(browser->close(), std::logic_error);
}

TEST(FakeAutomation, RouteGlobs) {
  struct Case {
    const char* glob;
    const char* url;
    bool matches;
  };
  for (const Case& c : {Case{"**/*", "https://a.b/c/d", true}, Case{"https://a.b/*", "https://a.b/c/d", false},
                        Case{"https://a.b/*", "https://a.b/c", true}, Case{"https://?.b/**", "https://a.b/x", true},
                        Case{"**://{x,y}.com/**", "https://y.com/z", true},
                        Case{"**://{x,y}.com/**", "https://z.com/z", false}}) {
    EXPECT_EQ(url_matches_glob(c.glob, c.url), c.matches) << c.glob << " " << c.url;
  }
  auto browser = std::make_shared<FakeBrowser>();
  auto context = browser->add_context();
  context->route("**/ads/**", [](automation::Route& route) { route.abort(); });
  FakeRoute hit("https://a.b/ads/1");
  FakeRoute miss("https://a.b/page");
  EXPECT_EQ(context->dispatch_route(hit), 1);
  EXPECT_EQ(context->dispatch_route(miss), 0);
  EXPECT_EQ(hit.abort_calls, 1);
  EXPECT_EQ(miss.abort_calls, 0);
}

}  // namespace
}  // namespace vorlane_test
