// Launching for real with what only POSIX gives the test: a shell-script
// stand-in that records how it was called, and file modes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "attach/attach_fixtures.hpp"
#include "attach/launch_fixture.hpp"
#include "platform/clock.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
namespace fs = std::filesystem;
using attach_test::Launch;
using attach_test::mode_of;
using attach_test::read_file;
using attach_test::write_file;

TEST_F(Launch, LaunchesOnTheOwnedProfileAfterTheEdit) {
  const fs::path launcher = recording_launcher();
  write_file(profile / "Default" / "Preferences",
             R"({"devtools": {"preferences": {"autoOpenDevToolsForTabs": true}}, "x": "ü"})", 0600);

  const auto launched = attach::ensure_cdp_ready(
      {.endpoint = vorlane_test::endpoint_of(cdp_url), .timeout_seconds = 10, .chrome_path = launcher.string(), .launch_if_needed = true},
      platform::system_env());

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
      platform::system_env());
  EXPECT_TRUE(launched.has_value());
  EXPECT_TRUE(fs::is_directory(profile));
  EXPECT_EQ(mode_of(profile), 0700u);
  EXPECT_EQ(mode_of(home.path() / ".vorlane"), 0700u);
}

}  // namespace
