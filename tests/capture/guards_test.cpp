#include "vorlane/amazon_rufus/services/capture/guards.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "automation/automation.hpp"
#include "support/fake_automation.hpp"

namespace {

namespace capture = vorlane::amazon_rufus::services::capture;
using capture::PageSource;

const std::string kHost = capture::kAdvertisingHost;

TEST(AdvertisingHost, RoutePatternCoversHttpsOnExactlyThatHost) {
  EXPECT_EQ(capture::advertising_route_pattern(), "https://" + kHost + "/**");
  for (char ch : kHost) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << "the host is compared lowercased";
}

TEST(IsBlockedWatchLoginUrl, ExactHostOnly) {
  struct Case {
    std::string url;
    bool blocked;
  };
  const Case cases[] = {
      {"https://" + kHost + "/x/getad?slot=1", true},
      {"HTTPS://AAX-US-EAST.AMAZON-ADSYSTEM.COM/x", true},
      {"https://" + kHost + ":8443/x", true},
      {"https://user:secret@" + kHost + "/x", true},
      {"https://www.amazon.com@" + kHost + "/", true},
      {"http://" + kHost + "/", true},
      {"wss://" + kHost, true},
      {"//" + kHost + "/x", true},
      {"https://sub." + kHost + "/x", false},
      {"https://amazon-adsystem.com/x", false},
      {"https://" + kHost + ".evil.example/", false},
      {"https://" + kHost + "@www.amazon.com/", false},
      {"https://www.amazon.com/?u=https://" + kHost + "/", false},
      {"https://www.amazon.com/dp/B0ABC12345", false},
      {kHost + "/x", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(capture::is_blocked_watch_login_url(c.url), c.blocked) << c.url;
}

TEST(IsBlockedWatchLoginUrl, UnbalancedBracketsPropagate) {
  EXPECT_THROW(capture::is_blocked_watch_login_url("https://[::1/x"), std::invalid_argument);
  EXPECT_THROW(capture::is_blocked_watch_login_url("https://::1]/x"), std::invalid_argument);
}

TEST(IsPageClosedError, Phrases) {
  struct Case {
    std::string message;
    bool closed;
  };
  const Case cases[] = {
      {"Target page, context or browser has been closed", true},
      {"TARGET PAGE, CONTEXT OR BROWSER HAS BEEN CLOSED while waiting", true},
      {"Page.wait_for_timeout: Target closed", true},
      {"Closed before Page.wait_for_timeout could finish", true},
      {"Page.wait_for_timeout: Timeout 1000ms exceeded.", false},
      {"Browser has been closed.", false},
      {"page.wait_for_timeout", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture::is_page_closed_error(std::runtime_error(c.message)), c.closed) << c.message;
  // The automation client's own error type.
  EXPECT_TRUE(capture::is_page_closed_error(automation::TargetClosedError("tab 3 crashed")));
}

// --- the request filter and the abort handler, on the automation fake ---

TEST(RequestFilter, AbortsHttpsRequestsOnTheAdvertisingHostOnly) {
  auto hub = std::make_shared<vorlane_test::FakeHub>();
  vorlane_test::FakeContext context(hub);
  capture::install_watch_login_request_filters(context);
  ASSERT_EQ(context.routes.size(), 1u);
  EXPECT_EQ(context.routes[0].first, "https://" + kHost + "/**");

  struct Case {
    std::string url;
    int aborts;
  };
  const Case cases[] = {
      {"https://" + kHost + "/x/getad?slot=1&u=https://www.amazon.com/", 1},
      {"https://" + kHost + "/", 1},
      {"http://" + kHost + "/x", 0},
      {"https://sub." + kHost + "/x", 0},
      {"https://www.amazon.com/x?ad=https://" + kHost + "/", 0},
  };
  for (const auto& c : cases) {
    vorlane_test::FakeRoute route(c.url);
    context.dispatch_route(route);
    EXPECT_EQ(route.abort_calls, c.aborts) << c.url;
  }
  EXPECT_TRUE(hub->dropped_errors.empty());
}

TEST(RequestFilter, MissingOrFailingRouteLeavesTheFlowGoing) {
  auto hub = std::make_shared<vorlane_test::FakeHub>();
  vorlane_test::FakeContext without_route(hub);
  without_route.route_available = false;  // the fake throws if route is called anyway
  EXPECT_NO_THROW(capture::install_watch_login_request_filters(without_route));
  EXPECT_TRUE(without_route.routes.empty());

  vorlane_test::FakeContext failing(hub);
  failing.route_error = std::make_exception_ptr(std::runtime_error("Target page, context or browser has been closed"));
  EXPECT_NO_THROW(capture::install_watch_login_request_filters(failing));
  EXPECT_EQ(failing.routes.size(), 1u);
}

TEST(AbortHandler, SkipsMissingAbortAndLetsAbortErrorsOut) {
  vorlane_test::FakeRoute without_abort("https://" + kHost + "/");
  without_abort.abort_available = false;
  EXPECT_NO_THROW(capture::abort_watch_login_route(without_abort));

  vorlane_test::FakeRoute failing("https://" + kHost + "/");
  failing.abort_error = std::make_exception_ptr(std::runtime_error("route already handled"));
  EXPECT_THROW(capture::abort_watch_login_route(failing), std::runtime_error);
  EXPECT_EQ(failing.abort_calls, 1);
}

// --- the tab guard ---

TEST(TabGuard, ClosesOnlyExternalTabsOnTheAdvertisingHost) {
  enum class Close { kWorks, kAbsent, kFails };
  struct Case {
    PageSource source;
    std::string url;
    Close close;
    int close_calls;
  };
  const std::string ad = "https://" + kHost + "/x/c/abc";
  const Case cases[] = {
      {PageSource::external, ad, Close::kWorks, 1},
      {PageSource::external, "https://AAX-US-EAST.Amazon-AdSystem.com/x", Close::kWorks, 1},
      {PageSource::external, "https://" + kHost + ":443/x", Close::kWorks, 1},
      {PageSource::external, "https://u@" + kHost + "/x", Close::kWorks, 1},
      {PageSource::external, "http://" + kHost + "/x", Close::kWorks, 1},
      {PageSource::external, "https://sub." + kHost + "/x", Close::kWorks, 0},
      {PageSource::external, "https://www.amazon.com/", Close::kWorks, 0},
      {PageSource::external, "", Close::kWorks, 0},
      {PageSource::external, "about:blank", Close::kWorks, 0},
      {PageSource::existing, ad, Close::kWorks, 0},
      {PageSource::login, ad, Close::kWorks, 0},
      {PageSource::product, ad, Close::kWorks, 0},
      {PageSource::external, ad, Close::kAbsent, 0},
      {PageSource::external, ad, Close::kFails, 1},
  };
  auto hub = std::make_shared<vorlane_test::FakeHub>();
  for (const auto& c : cases) {
    vorlane_test::FakePage page(hub, c.url);
    page.close_available = c.close != Close::kAbsent;
    if (c.close == Close::kFails) page.close_error = std::make_exception_ptr(std::runtime_error("close failed"));
    EXPECT_NO_THROW(capture::close_blocked_external_page(page, c.source)) << capture::label(c.source) << " " << c.url;
    EXPECT_EQ(page.close_calls, c.close_calls) << capture::label(c.source) << " " << c.url;
  }
}

TEST(TabGuard, UnsplittableAddressReachesTheCaller) {
  auto hub = std::make_shared<vorlane_test::FakeHub>();
  vorlane_test::FakePage page(hub, "https://[::1/x");
  EXPECT_THROW(capture::close_blocked_external_page(page, PageSource::external), std::invalid_argument);
  // Other labels never look at the address.
  EXPECT_NO_THROW(capture::close_blocked_external_page(page, PageSource::existing));
}

TEST(TabGuard, BlankTabClosedOnceItNavigatesToTheAdvertisingHost) {
  auto hub = std::make_shared<vorlane_test::FakeHub>();
  vorlane_test::FakePage page(hub, "");
  capture::close_blocked_external_page(page, PageSource::external);
  EXPECT_EQ(page.close_calls, 0);
  page.set_url("https://" + kHost + "/x");
  capture::close_blocked_external_page(page, PageSource::external);
  EXPECT_EQ(page.close_calls, 1);
  EXPECT_TRUE(page.closed());
}

}  // namespace
