// Launching and attaching for real: headless Chromium through the test wrapper,
// on the owned profile under a temporary home directory.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "attach/attach_fixtures.hpp"
#include "automation/automation.hpp"
#include "platform/clock.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
namespace fs = std::filesystem;
using attach_test::mode_of;
using attach_test::read_file;
using attach_test::write_file;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

class Launch : public ::testing::Test {
 protected:
  // Declared first, so it goes last: the browsers are gone before their profiles.
  vorlane_test::TempHome home;
  vorlane_test::LaunchedBrowserWatch watch;
  fs::path tools = home.path() / "tools";
  int port = vorlane_test::free_port();
  std::string cdp_url = "http://127.0.0.1:" + std::to_string(port);
  fs::path profile = home.path() / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + std::to_string(port));

  // Stands in for the browser executable: records how it was called and the
  // default profile's preferences as they are at the start, then becomes the
  // test browser.
  fs::path recording_launcher() {
    const fs::path script = tools / "launcher";
    write_file(script,
               "#!/bin/sh\n"
               "printf '%s\\n' \"$0\" \"$@\" > '" + (tools / "argv").string() + "'\n"
               "cp '" + (profile / "Default" / "Preferences").string() + "' '" + (tools / "prefs-at-start").string() +
                   "' 2>/dev/null\n"
               "exec '" + vorlane_test::chromium_wrapper_path().string() + "' \"$@\"\n",
               0755);
    return script;
  }

  std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::string text = read_file(file);
    for (std::size_t start = 0; start < text.size();) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
};

TEST_F(Launch, LaunchesOnTheOwnedProfileAfterTheEdit) {
  const fs::path launcher = recording_launcher();
  write_file(profile / "Default" / "Preferences",
             R"({"devtools": {"preferences": {"autoOpenDevToolsForTabs": true}}, "x": "ü"})", 0600);

  const auto launched = attach::ensure_cdp_ready(
      {.endpoint = vorlane_test::endpoint_of(cdp_url), .timeout_seconds = 10, .chrome_path = launcher.string(), .launch_if_needed = true},
      platform::real_clock());

  EXPECT_TRUE(launched.has_value());
  EXPECT_TRUE(attach::is_cdp_available(vorlane_test::endpoint_of(cdp_url)));
  EXPECT_EQ(lines(tools / "argv"),
            (std::vector<std::string>{launcher.string(), "--remote-debugging-port=" + std::to_string(port),
                                      "--user-data-dir=" + profile.string(), "--no-first-run",
                                      "--no-default-browser-check"}));
  // The wrapper saw the same four switches and nothing else from the service.
  EXPECT_EQ(watch.recorded_args(),
            (std::vector<std::string>{"--remote-debugging-port=" + std::to_string(port),
                                      "--user-data-dir=" + profile.string(), "--no-first-run",
                                      "--no-default-browser-check"}));
  EXPECT_EQ(read_file(tools / "prefs-at-start"), R"({"devtools":{"preferences":{"autoOpenDevToolsForTabs":false}},"x":"ü"})");
  EXPECT_EQ(watch.pids().size(), 1u);
}

TEST_F(Launch, FreshProfileIsCreatedPrivate) {
  const auto launched = attach::ensure_cdp_ready(
      {.endpoint = vorlane_test::endpoint_of(cdp_url), .timeout_seconds = 10, .chrome_path = vorlane_test::chromium_wrapper_path().string(),
       .new_chrome = true},
      platform::real_clock());
  EXPECT_TRUE(launched.has_value());
  EXPECT_TRUE(fs::is_directory(profile));
  EXPECT_EQ(mode_of(profile), 0700u);
  EXPECT_EQ(mode_of(home.path() / ".vorlane"), 0700u);
}

TEST_F(Launch, AttachesToABrowserAlreadyListening) {
  vorlane_test::TestBrowser running;
  const auto launched = attach::ensure_cdp_ready({.endpoint = vorlane_test::endpoint_of(running.cdp_url()),
                                                  .timeout_seconds = 10,
                                                  .chrome_path = vorlane_test::chromium_wrapper_path().string(),
                                                  .launch_if_needed = true},
                                                 platform::real_clock());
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
                                                 platform::real_clock());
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
                                           platform::real_clock());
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
