// The attach step with stand-in browsers that are shell scripts: their exit
// status, a signal and a process that stays up, as the system reports them.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <utility>

#include <unistd.h>

#include "../platform/nested_error.hpp"
#include "attach/ensure_ready_fixture.hpp"
#include "platform/clock.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
namespace fs = std::filesystem;
using attach_test::EnsureReadyNoBrowser;
using vorlane::amazon_rufus::domain::ChromeCdpUnavailableError;

// A launched browser that never answers: the wait's own error after the whole
// window, and nothing is undone (the owned profile stays, the process runs on).
TEST_F(EnsureReadyNoBrowser, ALaunchThatNeverAnswersFailsWithTheWaitsError) {
  const auto launcher = empty / "launcher";
  const auto pid_file = empty / "pid";
  attach_test::write_file(launcher, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec /bin/sleep 30\n", 0755);
  try {
    attach::ensure_cdp_ready({.endpoint = vorlane_test::endpoint_of(cdp_url),
                              .timeout_seconds = 2,
                              .chrome_path = launcher.string(),
                              .launch_if_needed = true},
                             env);
    FAIL() << "no error";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()), "Chrome CDP 端点不可用: " + cdp_url);
  }
  EXPECT_DOUBLE_EQ(clock.now(), 1002.0);
  EXPECT_TRUE(fs::is_directory(home.path() / ".vorlane" / "chrome-profiles" /
                               ("amazon-rufus-" + std::to_string(vorlane_test::endpoint_of(cdp_url).port))));
  for (int i = 0; i < 200 && attach_test::read_file(pid_file).empty(); ++i) ::usleep(10000);
  const pid_t pid = std::stoi(attach_test::read_file(pid_file));
  EXPECT_EQ(::kill(pid, 0), 0) << "left running";
  ::kill(pid, SIGKILL);
}

// A launched browser that dies on the way up is noticed at once, not after the
// window, and the cause says how it ended.
TEST_F(EnsureReadyNoBrowser, ALaunchThatExitsAtOnceFailsAtOnceNamingItsStatus) {
  const std::pair<std::string, std::string> cases[] = {
      {"exit 21", "本次启动的浏览器进程已退出，退出状态 21"},
      {"exit 0", "本次启动的浏览器进程已退出，退出状态 0"},
      {"kill -9 $$", "本次启动的浏览器进程已被信号 9 终止"},
  };
  const auto launcher = empty / "launcher";
  for (const auto& [script, cause] : cases) {
    SCOPED_TRACE(script);
    attach_test::write_file(launcher, "#!/bin/sh\n" + script + "\n", 0755);
    const auto start = std::chrono::steady_clock::now();
    try {
      attach::ensure_cdp_ready({.endpoint = vorlane_test::endpoint_of(cdp_url),
                                .timeout_seconds = 10,
                                .chrome_path = launcher.string(),
                                .new_chrome = true},
                               platform::system_env());
      ADD_FAILURE() << "no error";
    } catch (const ChromeCdpUnavailableError& e) {
      EXPECT_EQ(std::string(e.what()), "Chrome CDP 端点不可用: " + cdp_url);
      EXPECT_EQ(platform_test::what_of(platform_test::cause_of(e)), cause);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace
