// open_marketplace_for_login and capture_storage_state against the automation
// fake. The attach step is real: it probes a local HTTP server that answers
// /json/version (or a port where nothing listens), so no browser is launched.

#include <numeric>

#include <gtest/gtest.h>

#include "support/fake_automation.hpp"
#include "support/fake_env.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"

namespace services = vorlane::amazon_rufus::services;
using vorlane::amazon_rufus::domain::ChromeCdpUnavailableError;
using vorlane_test::describe;
using vorlane_test::FakeBrowser;
using vorlane_test::FakeClient;
using vorlane_test::FakeClock;
using vorlane_test::Json;

namespace {

// The trailing slash matters: the expected call lists and page addresses compare this string as it
// stands.
constexpr const char* kMarketplace = "https://www.amazon.com/";

// Answers /json/version like a browser's DevTools endpoint; nothing else.
class LoginOperations : public ::testing::Test {
 protected:
  // The endpoint must answer before a service runs, because the attach step probes it ahead of
  // loading the client. The browser shares the clock and the client holds the browser, so one call
  // log covers a whole operation.
  LoginOperations() {
    env.serve_devtools(cdp_url);
    browser = std::make_shared<FakeBrowser>(&clock);
    client = std::make_shared<FakeClient>(browser);
  }

  // The service receives a bare pointer to the fixture's environment and must not outlive the
  // fixture. Services made in one test share the client and therefore its counters.
  services::BrowserAttachService make_service() {
    return services::BrowserAttachService({.load_client = vorlane_test::loader_for(client), .env = &env});
  }

  std::size_t probes() const { return env.gets.size(); }

  std::string cdp_url = "http://127.0.0.1:9222";
  // Has to stand before the environment, which is constructed from it; members are initialised in
  // the order of declaration.
  FakeClock clock;
  vorlane_test::FakeEnv env{clock};
  std::shared_ptr<FakeBrowser> browser;
  std::shared_ptr<FakeClient> client;
};

TEST_F(LoginOperations, LoginPageOpensANewFrontTabInOrder) {
  auto context = browser->add_context();
  auto existing = context->add_page("https://example.org/");
  // A second context without tabs, to show that the new tab goes to the first context and not to
  // the latest or an empty one.
  browser->add_context();
  auto service = make_service();

  service.open_marketplace_for_login({.marketplace_url = kMarketplace, .cdp_url = cdp_url});

  // The log pins the order: the tab is navigated before it comes to the front, and the client is
  // stopped last. There is no "pages" entry, since the login page does not look at the tabs
  // already open. The default of 30 seconds appears as 30000 ms.
  EXPECT_EQ(browser->calls(),
            (std::vector<std::string>{"load", "start", "connect " + cdp_url, "contexts", "new_page",
                                      std::string("goto ") + kMarketplace + " timeout=30000", "bring_to_front",
                                      "stop"}));
  ASSERT_EQ(context->all_pages().size(), 2u);  // in the first of the two contexts
  auto tab = context->page(1);
  EXPECT_EQ(service.current_page, tab);
  // The navigation waits for the parsed document, not for every image and script the page still
  // loads.
  EXPECT_EQ(tab->gotos.front().wait_until, "domcontentloaded");
  EXPECT_EQ(tab->bring_to_front_calls, 1);
  EXPECT_FALSE(tab->closed());
  EXPECT_TRUE(existing->gotos.empty());
  EXPECT_EQ(existing->bring_to_front_calls, 0);
  // Stopping the client must not close the browser, which belongs to the person who is about to
  // log in.
  EXPECT_EQ(browser->close_calls, 0);
  EXPECT_TRUE(browser->cdp_sessions.empty());
  EXPECT_GE(probes(), 1u);

  // A second call opens one more tab and remembers that one.
  service.open_marketplace_for_login({.marketplace_url = kMarketplace, .cdp_url = cdp_url});
  ASSERT_EQ(context->all_pages().size(), 3u);
  EXPECT_EQ(service.current_page, context->page(2));
  // Each operation starts the client and stops it again; no connection is kept between two calls.
  EXPECT_EQ(client->starts, 2);
  EXPECT_EQ(client->stops, 2);
}

TEST_F(LoginOperations, StorageStateReusesTheFirstTabAndReturnsTheWholeState) {
  auto context = browser->add_context();
  auto first = context->add_page("https://example.org/news");
  auto second = context->add_page("https://www.amazon.com/dp/B0TEST");
  auto third = context->add_page("about:blank");
  // Holds a cookie of another site and local storage beside the login cookie, so a result filtered
  // down to the marketplace would differ from it.
  context->storage_state_value = {
      {"cookies",
       {{{"name", "at-main"}, {"domain", ".amazon.com"}, {"value", "x"}},
        {{"name", "sid"}, {"domain", "example.org"}, {"value", "y"}}}},
      {"origins", {{{"origin", "https://www.amazon.com"}, {"localStorage", {{{"name", "k"}, {"value", "v"}}}}}}}};
  auto service = make_service();

  const Json state = service.capture_storage_state({.marketplace_url = kMarketplace, .cdp_url = cdp_url});

  EXPECT_EQ(state, context->storage_state_value);
  // Here the open tabs are listed and no tab is created, and the state is read after the
  // navigation, so that it includes what the visit has set.
  EXPECT_EQ(browser->calls(),
            (std::vector<std::string>{"load", "start", "connect " + cdp_url, "contexts", "pages",
                                      std::string("goto ") + kMarketplace + " timeout=30000", "bring_to_front",
                                      "storage_state", "stop"}));
  EXPECT_EQ(service.current_page, first);
  EXPECT_EQ(first->url(), kMarketplace);
  EXPECT_EQ(first->bring_to_front_calls, 1);
  // Even the second tab, which already shows the marketplace, is left alone: the choice goes by
  // position and not by address.
  for (const auto& other : {second, third}) {
    EXPECT_TRUE(other->gotos.empty());
    EXPECT_EQ(other->bring_to_front_calls, 0);
  }
  EXPECT_EQ(context->new_page_calls, 0);
}

// The tab it had to open stays, as the tab it used: current_page names it.
TEST_F(LoginOperations, StorageStateOpensATabOrAContextWhenThereIsNone) {
  {
    auto context = browser->add_context();
    auto service = make_service();
    service.capture_storage_state({.marketplace_url = kMarketplace, .cdp_url = cdp_url});
    // The context exists but has no tab, so exactly one is opened, and it is not closed once the
    // state has been read.
    EXPECT_EQ(context->new_page_calls, 1);
    ASSERT_EQ(context->all_pages().size(), 1u);
    EXPECT_EQ(context->all_pages()[0]->close_calls, 0);
    EXPECT_EQ(service.current_page, context->page(0));
  }
  {
    auto empty_browser = std::make_shared<FakeBrowser>();
    // Swapping the browser behind the same client makes the next connection find no context at
    // all.
    client->browser = empty_browser;
    auto service = make_service();
    const Json state = service.capture_storage_state({.marketplace_url = kMarketplace, .cdp_url = cdp_url});
    ASSERT_EQ(empty_browser->all_contexts().size(), 1u);
    auto made = empty_browser->context(0);
    EXPECT_EQ(state, made->storage_state_value);
    EXPECT_EQ(service.current_page, made->page(0));
    // A context is created first, its tabs are then listed as for an existing one, and the empty
    // list leads to the new tab.
    EXPECT_EQ(empty_browser->calls(),
              (std::vector<std::string>{"load", "start", "connect " + cdp_url, "contexts", "new_context", "pages",
                                        "new_page", std::string("goto ") + kMarketplace + " timeout=30000",
                                        "bring_to_front", "storage_state", "stop"}));
  }
}

TEST_F(LoginOperations, LoginPageInABrowserWithoutContextUsesANewOne) {
  auto service = make_service();
  service.open_marketplace_for_login({.marketplace_url = kMarketplace, .cdp_url = cdp_url});
  // The new context must also be the one that receives the tab, so there is one context
  // afterwards, not one per step.
  ASSERT_EQ(browser->all_contexts().size(), 1u);
  EXPECT_EQ(service.current_page, browser->context(0)->page(0));
}

TEST_F(LoginOperations, NonMappingStorageStateBecomesEmptyMapping) {
  auto context = browser->add_context();
  context->add_page();
  auto service = make_service();
  // Null, a list and a string stand for answers that are no mapping. Callers get an empty object
  // and can look up keys without checking the type first.
  for (const Json& odd : {Json(nullptr), Json::array({1, 2}), Json("state")}) {
    context->storage_state_value = odd;
    const Json state = service.capture_storage_state({.marketplace_url = kMarketplace, .cdp_url = cdp_url});
    EXPECT_TRUE(state.is_object() && state.empty()) << odd.dump();
  }
}

// The navigation gets the caller's seconds x 1000 as they are; the endpoint
// wait is the same number clamped to 1..10 (see EndpointWaitIsClamped).
TEST_F(LoginOperations, NavigationLimitIsTheUnclampedTimeout) {
  auto context = browser->add_context();
  auto first = context->add_page();
  auto service = make_service();
  // Pairs of seconds passed and milliseconds expected. 120 becomes 120000 although the endpoint
  // wait would stop at 10 s, and 0 stays 0 and is not raised to 1.
  for (const auto& [seconds, ms] : std::vector<std::pair<int, double>>{{30, 30000}, {0, 0}, {5, 5000}, {120, 120000}}) {
    SCOPED_TRACE(seconds);
    service.open_marketplace_for_login(
        {.marketplace_url = kMarketplace, .cdp_url = cdp_url, .timeout_seconds = seconds});
    // The login page opens a new tab in every round, so its navigation is in the last tab, while
    // the capture below keeps using the first.
    EXPECT_EQ(context->all_pages().back()->gotos.back().timeout, ms);
    service.capture_storage_state({.marketplace_url = kMarketplace, .cdp_url = cdp_url, .timeout_seconds = seconds});
    EXPECT_EQ(first->gotos.back().timeout, ms);
  }
}

// Nothing listens: the wait polls on the fake clock for exactly the clamped time,
// then fails without loading the client or launching anything (capture's
// default, and the login page with launching switched off).
TEST(LoginEndpointWait, EndpointWaitIsClampedAndNothingIsLaunched) {
  vorlane_test::TempHome home;
  vorlane_test::LaunchedBrowserWatch launches;
  const std::string wrapper = vorlane_test::chromium_wrapper_path().string();
  // Holds the port for the whole test, so no other program can start listening there and answer
  // the probe.
  const vorlane_test::ReservedPort nothing_listens;
  const std::string dead = nothing_listens.http_url();
  // Seconds passed and seconds waited, with the range 1 to 10: 30 and 120 come down to 10, 0 and
  // -4 go up to 1, and 5 stays.
  for (const auto& [seconds, wait] : std::vector<std::pair<int, double>>{{30, 10}, {0, 1}, {-4, 1}, {5, 5}, {120, 10}}) {
    for (const bool storage : {false, true}) {
      SCOPED_TRACE(std::to_string(seconds) + (storage ? " capture_storage_state" : " open_marketplace_for_login"));
      FakeClock clock;
      // The probes really go to the port, but the pauses between them pass on the fake clock, so a
      // wait of ten seconds takes hardly any real time.
      platform::SystemEnv env{clock};
      auto loads = std::make_shared<int>(0);
      services::BrowserAttachService service({.load_client = vorlane_test::failing_loader("unused", loads), .env = &env});
      try {
        if (storage) {
          // A usable browser path is given although nothing may be launched: if a launch were
          // attempted, the watch could see it.
          service.capture_storage_state(
              {.marketplace_url = kMarketplace, .cdp_url = dead, .timeout_seconds = seconds, .chrome_path = wrapper});
        } else {
          service.open_marketplace_for_login(
              {.marketplace_url = kMarketplace,
               .cdp_url = dead,
               .timeout_seconds = seconds,
               .chrome_path = wrapper,
               .launch_if_needed = false});
        }
        // Reached only when the call returns normally; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "no error";
      } catch (const ChromeCdpUnavailableError& error) {
        EXPECT_EQ(std::string(error.what()), "Chrome CDP 端点不可用: " + dead);
      }
      // Adds up all the pauses, so the test fixes the total wait and leaves the polling interval
      // open.
      EXPECT_DOUBLE_EQ(std::accumulate(clock.sleeps.begin(), clock.sleeps.end(), 0.0), wait);
      EXPECT_EQ(*loads, 0);
      EXPECT_EQ(service.current_page, nullptr);
    }
  }
  EXPECT_TRUE(launches.pids().empty());
  // The failed attach leaves no trace in the home directory either.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".vorlane"));
}

TEST_F(LoginOperations, MissingClientFailsAfterTheAttachStep) {
  // Counts the loader's calls. It is shared with the loader, so the test sees the count after the
  // service has taken the loader over.
  auto loads = std::make_shared<int>(0);
  services::BrowserAttachService service(
      {.load_client = vorlane_test::failing_loader("automation client not installed", loads), .env = &env});
  for (const bool storage : {false, true}) {
    const std::size_t probes_before = probes();
    try {
      if (storage) {
        service.capture_storage_state({.marketplace_url = kMarketplace, .cdp_url = cdp_url});
      } else {
        service.open_marketplace_for_login({.marketplace_url = kMarketplace, .cdp_url = cdp_url});
      }
      ADD_FAILURE() << "no error";
    } catch (const ChromeCdpUnavailableError& error) {
      // The text joins the error and its nested cause with " <- ", so this checks both the message
      // for the user and the loader's own reason.
      EXPECT_EQ(describe(error), "缺少 Playwright，请安装 `vorlane[amazon]` <- automation client not installed");
    }
    EXPECT_GT(probes(), probes_before);  // the endpoint was made ready first
  }
  // One load for each of the two operations: a failed load is not remembered, and a later call on
  // the same service tries again.
  EXPECT_EQ(*loads, 2);
}

TEST_F(LoginOperations, ConnectionFailureNamesTheUrlAsPassedAndKeepsTheCause) {
  // The endpoint still answers the probe, so the attach step succeeds and the failure comes from
  // the client's connect.
  client->connect_error = std::make_exception_ptr(std::runtime_error("ECONNREFUSED"));
  auto service = make_service();
  const std::string as_passed = cdp_url + "/";  // not normalised in the message
  for (const bool storage : {false, true}) {
    try {
      if (storage) {
        service.capture_storage_state({.marketplace_url = kMarketplace, .cdp_url = as_passed});
      } else {
        service.open_marketplace_for_login({.marketplace_url = kMarketplace, .cdp_url = as_passed});
      }
      ADD_FAILURE() << "no error";
    } catch (const ChromeCdpUnavailableError& error) {
      EXPECT_EQ(std::string(error.what()), "无法连接 Chrome CDP: " + as_passed);
      EXPECT_EQ(describe(error), "无法连接 Chrome CDP: " + as_passed + " <- ECONNREFUSED");
    }
  }
  // The client is handed the endpoint the probe used, trailing "/" gone.
  EXPECT_EQ(client->connect_urls, (std::vector<std::string>{cdp_url, cdp_url}));
  // The client had been started before the connection failed, so it must be stopped on this path
  // as well, once for each call.
  EXPECT_EQ(client->starts, 2);
  EXPECT_EQ(client->stops, 2);
}

// Errors of the work pass unchanged, after the client was stopped; the tab stays
// and current_page keeps what the previous call left.
TEST_F(LoginOperations, WorkErrorsPassThroughAndLeaveCurrentPage) {
  auto context = browser->add_context();
  auto service = make_service();
  // A successful call first, so that current_page holds a real tab and an overwrite or reset by
  // the failing calls would show.
  service.open_marketplace_for_login({.marketplace_url = kMarketplace, .cdp_url = cdp_url});
  const auto previous = service.current_page;
  ASSERT_NE(previous, nullptr);

  enum class Fault { kNavigationTimeout, kBringToFront };
  for (const Fault fault : {Fault::kNavigationTimeout, Fault::kBringToFront}) {
    // The hook runs while the context creates the tab, which is the only chance to plant an error
    // in a tab the service opens itself.
    context->during_new_page = [fault](vorlane_test::FakeContext&, const std::shared_ptr<vorlane_test::FakePage>& tab) {
      if (fault == Fault::kNavigationTimeout) {
        tab->goto_error = std::make_exception_ptr(automation::TimeoutError("Timeout 30000ms exceeded"));
      } else {
        tab->bring_to_front_error = std::make_exception_ptr(automation::TargetClosedError());
      }
    };
    const int stops_before = client->stops;
    if (fault == Fault::kNavigationTimeout) {
      // The client's own exception type arrives and is not wrapped in ChromeCdpUnavailableError,
      // which stands for failures to attach or connect.
      EXPECT_THROW(service.open_marketplace_for_login({.marketplace_url = kMarketplace, .cdp_url = cdp_url}),
                   automation::TimeoutError);
    } else {
      EXPECT_THROW(service.open_marketplace_for_login({.marketplace_url = kMarketplace, .cdp_url = cdp_url}),
                   automation::TargetClosedError);
    }
    EXPECT_EQ(client->stops, stops_before + 1);
    // The bring-to-front case shows that the login tab is recorded only after both steps have
    // succeeded; a navigation that worked is not enough.
    EXPECT_EQ(service.current_page, previous);
    EXPECT_FALSE(context->all_pages().back()->closed());
    EXPECT_EQ(context->all_pages().back()->close_calls, 0);
  }
  context->during_new_page = nullptr;

  // capture_storage_state: the same for navigation; a failing read comes after
  // the tab was recorded.
  auto first = context->page(0);
  // A page that belongs to no context, so the service cannot arrive at it by itself: finding it in
  // current_page afterwards means the field was not written.
  const auto marker = std::make_shared<vorlane_test::FakePage>(browser->shared_hub());
  service.current_page = marker;
  first->goto_error = std::make_exception_ptr(automation::NavigationError("net::ERR_NAME_NOT_RESOLVED"));
  EXPECT_THROW(service.capture_storage_state({.marketplace_url = kMarketplace, .cdp_url = cdp_url}),
               automation::NavigationError);
  EXPECT_EQ(service.current_page, marker);
  first->goto_error = nullptr;
  // Now the navigation works and the read fails. The tab was recorded between the two steps, so
  // current_page names the first tab despite the error.
  context->storage_state_error = std::make_exception_ptr(automation::TargetClosedError("context"));
  EXPECT_THROW(service.capture_storage_state({.marketplace_url = kMarketplace, .cdp_url = cdp_url}),
               automation::TargetClosedError);
  EXPECT_EQ(service.current_page, first);
  // Holds across all calls of the test, the successful one and the four that failed: every start
  // was matched by a stop.
  EXPECT_EQ(client->starts, client->stops);
}

}  // namespace
