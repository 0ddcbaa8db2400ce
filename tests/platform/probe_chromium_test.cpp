// The probe against a real headless Chromium: its DevTools endpoint accepts
// our bare request, and stops answering once the browser is gone.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;

TEST(ProbeChromium, AnswersWhileTheBrowserRunsAndNotAfter) {
  vorlane_test::TestBrowser browser;
  const std::string cdp_url = browser.cdp_url();

  EXPECT_TRUE(attach::is_cdp_available(vorlane_test::endpoint_of(cdp_url)));
  EXPECT_TRUE(attach::is_cdp_available(vorlane_test::endpoint_of(cdp_url + "//")));
  EXPECT_TRUE(attach::is_cdp_available(vorlane_test::endpoint_of("http://localhost:" + std::to_string(browser.port()))));
  const auto start = std::chrono::steady_clock::now();
  attach::wait_for_cdp(vorlane_test::endpoint_of(cdp_url), 5, platform::system_env());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);

  const auto version = platform::http_get(vorlane_test::endpoint_of(cdp_url).version_url(), std::chrono::milliseconds(2000));
  EXPECT_EQ(version.status, 200);
  EXPECT_NE(version.body.find("webSocketDebuggerUrl"), std::string::npos) << version.body;

  browser.kill_now();
  EXPECT_FALSE(attach::is_cdp_available(vorlane_test::endpoint_of(cdp_url)));
  EXPECT_THROW(attach::wait_for_cdp(vorlane_test::endpoint_of(cdp_url), 0, platform::system_env()),
               vorlane::amazon_rufus::domain::ChromeCdpUnavailableError);
}

}  // namespace
