// Launching and attaching for real: headless Chromium through the test wrapper,
// on the owned profile under a temporary home directory.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "attach/attach_fixtures.hpp"
#include "attach/launch_fixture.hpp"
#include "automation/automation.hpp"
#include "platform/clock.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
namespace fs = std::filesystem;
using attach_test::Launch;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

TEST_F(Launch, AttachesToABrowserAlreadyListening) {
  vorlane_test::TestBrowser running;
  const auto launched = attach::ensure_cdp_ready({.endpoint = vorlane_test::endpoint_of(running.cdp_url()),
                                                  .timeout_seconds = 10,
                                                  .chrome_path = vorlane_test::chromium_wrapper_path().string(),
                                                  .launch_if_needed = true},
                                                 platform::system_env());
  EXPECT_FALSE(launched.has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(watch.pids().empty());
  EXPECT_FALSE(fs::exists(home.path() / ".vorlane"));
}

TEST_F(Launch, NewChromeLaunchesEvenWhenOneListens) {
  vorlane_test::TestBrowser running;
  const auto launched = attach::ensure_cdp_ready({.endpoint = vorlane_test::endpoint_of(running.cdp_url()),
                                                  .timeout_seconds = 10,
                                                  .chrome_path = vorlane_test::chromium_wrapper_path().string(),
                                                  .new_chrome = true},
                                                 platform::system_env());
  EXPECT_TRUE(launched.has_value());
  EXPECT_TRUE(eventually([&] { return !watch.pids().empty(); }, 5000ms));
  EXPECT_TRUE(fs::is_directory(home.path() / ".vorlane" / "chrome-profiles" /
                               ("amazon-rufus-" + std::to_string(running.port()))));
}

// Browser.close answers while the browser is still shutting down and writing
// its profile: the close returns only once the process is gone.
TEST_F(Launch, CloseOverCdpReturnsOnceTheLaunchedBrowserIsGone) {
  auto launched = attach::ensure_cdp_ready({.endpoint = vorlane_test::endpoint_of(cdp_url),
                                            .timeout_seconds = 10,
                                            .chrome_path = vorlane_test::chromium_wrapper_path().string(),
                                            .launch_if_needed = true},
                                           platform::system_env());
  ASSERT_TRUE(launched.has_value());
  ASSERT_TRUE(eventually([&] { return watch.any_alive(); }, 5000ms));

  auto client = automation::default_client_loader()();
  client->start();
  {
    auto browser = client->connect_over_cdp(automation::CdpEndpoint::parse(cdp_url));
    attach::close_launched_browser(*browser, *launched, platform::real_clock());
  }
  EXPECT_FALSE(watch.any_alive()) << "still running when the close returned";
  ASSERT_TRUE(launched->poll().has_value());
  EXPECT_FALSE(launched->poll()->signaled);
  client->stop();
  EXPECT_FALSE(attach::is_cdp_available(vorlane_test::endpoint_of(cdp_url)));
}

}  // namespace
