// Launching on Windows for real (under Wine: Linux Chromium through the Wine
// test wrapper): the browser at the endpoint is confirmed as the one started by
// the process id it reports, a person's browser on the port is neither used nor
// closed, and the close waits until the launched process is gone.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "automation/automation.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
using vorlane::amazon_rufus::domain::ChromeCdpUnavailableError;
using namespace std::chrono_literals;

class WindowsLaunch : public testing::Test {
 protected:
  void SetUp() override { client_->start(); }
  void TearDown() override { client_->stop(); }

  std::optional<platform::ChildProcess> launch_on(const std::string& cdp_url) {
    return attach::ensure_cdp_ready({.endpoint = vorlane_test::endpoint_of(cdp_url),
                                     .timeout_seconds = 20,
                                     .chrome_path = vorlane_test::chromium_wrapper_path().string(),
                                     .new_chrome = true},
                                    platform::system_env());
  }

  vorlane_test::TempHome home_;
  vorlane_test::LaunchedBrowserWatch watch_;
  std::unique_ptr<automation::Client> client_ = automation::default_client_loader()();
};

TEST_F(WindowsLaunch, TheLaunchedBrowserIsConfirmedByItsProcessIdAndClosedUntilGone) {
  const std::string cdp_url = "http://127.0.0.1:" + std::to_string(vorlane_test::free_port());
  auto launched = launch_on(cdp_url);
  ASSERT_TRUE(launched);
  auto browser = client_->connect_over_cdp(automation::CdpEndpoint::parse(cdp_url));
  EXPECT_EQ(attach::browser_process_id(*browser), launched->pid());
  EXPECT_NO_THROW(attach::confirm_launched_browser(*browser, vorlane_test::endpoint_of(cdp_url), *launched,
                                                   platform::real_clock()));
  EXPECT_FALSE(launched->poll());
  attach::close_launched_browser(*browser, *launched, platform::real_clock());
  EXPECT_TRUE(launched->poll()) << "still running when the close returned";
  EXPECT_FALSE(watch_.any_alive());
}

TEST_F(WindowsLaunch, APersonsBrowserOnThePortIsNeitherUsedNorClosed) {
  vorlane_test::TestBrowser person;
  auto launched = launch_on(person.cdp_url());
  ASSERT_TRUE(launched);
  auto browser = client_->connect_over_cdp(automation::CdpEndpoint::parse(person.cdp_url()));
  try {
    attach::confirm_launched_browser(*browser, vorlane_test::endpoint_of(person.cdp_url()), *launched,
                                     platform::real_clock());
    ADD_FAILURE() << "a person's browser taken for the launched one";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Chrome CDP 端口已被另一个浏览器占用，已关闭本次启动的浏览器：" + person.cdp_url());
  }
  EXPECT_TRUE(launched->poll()) << "the launched browser was left running";
  EXPECT_TRUE(person.alive());
}

}  // namespace
