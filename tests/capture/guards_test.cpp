#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "automation/automation.hpp"
#include "vorlane/amazon_rufus/services/capture/guards.hpp"

namespace {

namespace capture = vorlane::amazon_rufus::services::capture;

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

}  // namespace
