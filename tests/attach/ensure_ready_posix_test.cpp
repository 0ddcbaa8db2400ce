// The attach-or-launch decision with stand-in browsers that are shell scripts:
// their exit status, a signal and a process that stays up.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <utility>

#include <unistd.h>

#include "../platform/nested_error.hpp"
#include "attach/ensure_ready_fixture.hpp"
#include "platform/clock.hpp"
#include "support/marketplace_server.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
namespace fs = std::filesystem;
using attach_test::EnsureReadyNoBrowser;
using vorlane::amazon_rufus::domain::ChromeCdpUnavailableError;

// The decision table against a stand-in endpoint that counts its probes; the
// launcher is a script that exits at once. The owned profile exists exactly
// when a launch was made (it is created just before the start).
TEST_F(EnsureReadyNoBrowser, DecisionTable) {
  struct Case {
    const char* name;
    bool new_chrome;
    bool launch_if_needed;
    int first_status;  // status of the first probe; later ones answer 200
    bool launched;
    std::size_t probes;
  };
  const Case cases[] = {
      {"new_chrome: launch without probing first", true, true, 200, true, 1},
      {"new_chrome without launch_if_needed", true, false, 200, true, 1},
      {"endpoint answers: attach", false, true, 200, false, 2},
      {"404 counts as an answer", false, true, 404, false, 2},
      {"endpoint fails the first probe: launch", false, true, 503, true, 2},
      {"neither flag: only the wait", false, false, 200, false, 1},
  };
  // Stays up like a browser would; stopped through the handle the call gives back.
  const auto launcher = empty / "launcher";
  attach_test::write_file(launcher, "#!/bin/sh\nexec /bin/sleep 30\n", 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorlane_test::MarketplaceServer endpoint({.https = false, .builtin_pages = false});
    int seen = 0;
    endpoint.handle("/json/version", [&](const vorlane_test::ReceivedRequest&) {
      vorlane_test::Response response;
      response.status = seen++ == 0 ? c.first_status : 200;
      response.content_type = "application/json";
      response.body = "{}";
      return response;
    });
    const std::string url = endpoint.origin("127.0.0.1");
    const auto profile = home.path() / ".vorlane" / "chrome-profiles" /
                         ("amazon-rufus-" + std::to_string(endpoint.port()));

    auto launched = attach::ensure_cdp_ready({.endpoint = vorlane_test::endpoint_of(url),
                                              .timeout_seconds = 5,
                                              .chrome_path = launcher.string(),
                                              .launch_if_needed = c.launch_if_needed,
                                              .new_chrome = c.new_chrome},
                                             env);
    EXPECT_EQ(launched.has_value(), c.launched);
    if (launched) {
      launched->kill();
      EXPECT_TRUE(attach::wait_for_exit(*launched, std::chrono::seconds(10), platform::real_clock()));
    }
    EXPECT_EQ(fs::exists(profile), c.launched);
    EXPECT_EQ(endpoint.requests_with_path_prefix("/json/version").size(), c.probes);
  }
}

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
