// The attach-or-launch decision where no browser is needed to see it, and the
// fallback of the CDP close.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "attach/attach_fixtures.hpp"
#include "attach/ensure_ready_fixture.hpp"
#include "automation/automation.hpp"
#include "../platform/nested_error.hpp"
#include "platform/clock.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_env.hpp"
#include "support/marketplace_server.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
namespace fs = std::filesystem;
using attach_test::EnsureReadyNoBrowser;
using vorlane::amazon_rufus::domain::ChromeCdpUnavailableError;

// --- close_new_chrome ---

struct CloseLog {
  std::vector<std::string> calls;
};

class ScriptedSession final : public automation::CdpSession {
 public:
  ScriptedSession(CloseLog& log, bool fail) : log_(log), fail_(fail) {}
  automation::Json send(const std::string& method) override {
    log_.calls.push_back("send " + method);
    if (fail_) throw std::runtime_error("Target closed");
    return automation::Json::object();
  }
  automation::Json send(const std::string& method, const automation::Json&) override {
    log_.calls.push_back("send-with-params " + method);
    return automation::Json::object();
  }

 private:
  CloseLog& log_;
  bool fail_;
};

enum class SessionKind { Works, SendFails, OpenFails, Null };

class ScriptedBrowser final : public automation::Browser {
 public:
  SessionKind session = SessionKind::Works;
  bool offers_close = true;
  bool close_fails = false;
  CloseLog log;

  std::vector<automation::BrowserContextPtr> contexts() override { return {}; }
  automation::BrowserContextPtr new_context() override { throw std::logic_error("not used"); }
  std::shared_ptr<automation::CdpSession> new_browser_cdp_session() override {
    log.calls.push_back("new_browser_cdp_session");
    if (session == SessionKind::OpenFails) throw std::runtime_error("connection lost");
    if (session == SessionKind::Null) return nullptr;
    return std::make_shared<ScriptedSession>(log, session == SessionKind::SendFails);
  }
  bool has_close() const override { return offers_close; }
  void close() override {
    if (!offers_close) throw std::logic_error("close called although absent");
    log.calls.push_back("close");
    if (close_fails) throw std::runtime_error("close failed");
  }
};

TEST(CloseNewChrome, CdpCloseAndItsFallback) {
  struct Case {
    const char* name;
    SessionKind session;
    bool offers_close;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"CDP close works: no fallback", SessionKind::Works, true, {"new_browser_cdp_session", "send Browser.close"}},
      {"send fails: close once", SessionKind::SendFails, true,
       {"new_browser_cdp_session", "send Browser.close", "close"}},
      {"session fails: close once", SessionKind::OpenFails, true, {"new_browser_cdp_session", "close"}},
      {"no session: close once", SessionKind::Null, true, {"new_browser_cdp_session", "close"}},
      {"send fails, no close offered: nothing more", SessionKind::SendFails, false,
       {"new_browser_cdp_session", "send Browser.close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBrowser browser;
    browser.session = c.session;
    browser.offers_close = c.offers_close;
    EXPECT_NO_THROW(attach::close_new_chrome(browser));
    EXPECT_EQ(browser.log.calls, c.calls);
  }
}

TEST(CloseNewChrome, FallbackErrorPropagates) {
  ScriptedBrowser browser;
  browser.session = SessionKind::SendFails;
  browser.close_fails = true;
  EXPECT_THROW(attach::close_new_chrome(browser), std::runtime_error);
  EXPECT_EQ(browser.log.calls, (std::vector<std::string>{"new_browser_cdp_session", "send Browser.close", "close"}));
}

// --- the attach-or-launch decision on a fake operating system ---

class EnsureReadyOnFakes : public ::testing::Test {
 protected:
  EnsureReadyOnFakes() { attach_test::write_file(chrome, "never run"); }

  std::optional<platform::ChildProcess> ensure(bool launch_if_needed, bool new_chrome, int timeout_seconds = 5) {
    return attach::ensure_cdp_ready({.endpoint = vorlane_test::endpoint_of(cdp_url),
                                     .timeout_seconds = timeout_seconds,
                                     .chrome_path = chrome.string(),
                                     .launch_if_needed = launch_if_needed,
                                     .new_chrome = new_chrome},
                                    env);
  }

  vorlane_test::TempHome home;
  vorlane_test::FakeClock clock;
  vorlane_test::FakeEnv env{clock, home.path()};
  fs::path chrome = home.path() / "chrome";
  std::string cdp_url = "http://127.0.0.1:9222";
  fs::path profile = home.path() / ".vorlane" / "chrome-profiles" / "amazon-rufus-9222";
};

// The owned profile exists exactly when a launch was made (it is created just
// before the start); what is launched is left running for the caller.
TEST_F(EnsureReadyOnFakes, DecisionTable) {
  constexpr int kRefused = 0;
  struct Case {
    const char* name;
    bool new_chrome;
    bool launch_if_needed;
    int first_status;  // of the first probe (kRefused: no answer); later ones answer 200
    bool launched;
    std::size_t probes;
  };
  const Case cases[] = {
      {"new_chrome: launch without probing first", true, true, 200, true, 1},
      {"new_chrome without launch_if_needed", true, false, 200, true, 1},
      // The look before a launch is the attach's one probe: its answer is kept, not asked again.
      {"endpoint answers: attach", false, true, 200, false, 1},
      {"404 counts as an answer", false, true, 404, false, 1},
      {"endpoint fails the first probe: launch", false, true, 503, true, 2},
      {"nothing listens at first: launch", false, true, kRefused, true, 2},
      {"neither flag: only the wait", false, false, 200, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() / ".vorlane");
    env.gets.clear();
    env.started.clear();
    env.http = [&, seen = 0](const std::string& url) mutable -> platform::HttpResponse {
      EXPECT_EQ(url, cdp_url + "/json/version");
      const int status = seen++ == 0 ? c.first_status : 200;
      if (status == kRefused) throw platform::HttpRequestError("connection refused", {}, url);
      return {.status = status, .body = "{\"probe\": " + std::to_string(seen) + "}"};
    };
    platform::HttpResponse version;
    auto launched = attach::ensure_cdp_ready({.endpoint = vorlane_test::endpoint_of(cdp_url),
                                              .timeout_seconds = 5,
                                              .chrome_path = chrome.string(),
                                              .launch_if_needed = c.launch_if_needed,
                                              .new_chrome = c.new_chrome},
                                             env, &version);
    EXPECT_EQ(launched.has_value(), c.launched);
    // What the connection is handed is the answering probe's document, body and all.
    EXPECT_EQ(version.status, env.gets.size() == 1 && c.first_status != kRefused ? c.first_status : 200);
    EXPECT_EQ(version.body, "{\"probe\": " + std::to_string(env.gets.size()) + "}");
    ASSERT_EQ(env.started.size(), c.launched ? 1u : 0u);
    if (launched) {
      EXPECT_EQ(launched->pid(), env.started[0]->pid);
      EXPECT_FALSE(launched->poll()) << "stopped, though the caller owns it";
    }
    EXPECT_EQ(fs::exists(profile), c.launched);
    EXPECT_EQ(env.gets.size(), c.probes);
  }
}

// A launched browser that dies on the way up is noticed at the first refused
// probe, not after the window, and the cause says how it ended.
TEST_F(EnsureReadyOnFakes, ALaunchThatExitsBeforeAnsweringFailsAtOnceNamingHowItEnded) {
  const std::pair<platform::ExitStatus, std::string> cases[] = {
      {{.number = 21}, "本次启动的浏览器进程已退出，退出状态 21"},
      {{.number = 0}, "本次启动的浏览器进程已退出，退出状态 0"},
      {{.signaled = true, .number = 9}, "本次启动的浏览器进程已被信号 9 终止"},
      {{.known = false}, "本次启动的浏览器进程已退出"},
  };
  for (const auto& [status, cause] : cases) {
    SCOPED_TRACE(cause);
    env.on_start = [status = status](vorlane_test::FakeProgram& program) { program.exit = status; };
    const double before = clock.now();
    try {
      ensure(false, /*new_chrome=*/true, 10);
      ADD_FAILURE() << "no error";
    } catch (const ChromeCdpUnavailableError& e) {
      EXPECT_EQ(std::string(e.what()), "Chrome CDP 端点不可用: " + cdp_url);
      EXPECT_EQ(platform_test::what_of(platform_test::cause_of(e)), cause);
    }
    EXPECT_LT(clock.now() - before, 1.0);
  }
}

// One that stays up without answering: the wait's own error after the whole
// window, and nothing is undone (the owned profile stays, the process runs on).
TEST_F(EnsureReadyOnFakes, ALaunchThatNeverAnswersFailsWithTheWaitsErrorAndRunsOn) {
  try {
    ensure(/*launch_if_needed=*/true, false, 2);
    FAIL() << "no error";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()), "Chrome CDP 端点不可用: " + cdp_url);
  }
  EXPECT_DOUBLE_EQ(clock.now(), 1002.0);
  EXPECT_TRUE(fs::is_directory(profile));
  ASSERT_EQ(env.started.size(), 1u);
  EXPECT_FALSE(env.started[0]->exit);
  EXPECT_EQ(env.started[0]->stops + env.started[0]->kills, 0);
}

// --- ensure_cdp_ready without a browser ---

TEST_F(EnsureReadyNoBrowser, NoFlagsWaitsOutTheWindowWithoutLaunching) {
  try {
    attach::ensure_cdp_ready({.endpoint = vorlane_test::endpoint_of(cdp_url), .timeout_seconds = 3}, env);
    FAIL() << "no error";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()), "Chrome CDP 端点不可用: " + cdp_url);
  }
  EXPECT_GE(clock.now(), 1003.0);
  EXPECT_FALSE(fs::exists(home.path() / ".vorlane"));
}

TEST_F(EnsureReadyNoBrowser, NotInstalledFailsBeforeAnyWait) {
  for (const bool new_chrome : {false, true}) {
    SCOPED_TRACE(new_chrome ? "new_chrome" : "launch_if_needed");
    try {
      attach::ensure_cdp_ready(
          {.endpoint = vorlane_test::endpoint_of(cdp_url), .timeout_seconds = 5, .launch_if_needed = true, .new_chrome = new_chrome}, env);
      FAIL() << "no error";
    } catch (const ChromeCdpUnavailableError& e) {
      EXPECT_EQ(std::string(e.what()),
                "未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。");
    }
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_FALSE(fs::exists(home.path() / ".vorlane"));
  }
}

TEST_F(EnsureReadyNoBrowser, DirectoryAsExecutableFailsToStart) {
  try {
    attach::ensure_cdp_ready(
        {.endpoint = vorlane_test::endpoint_of(cdp_url), .timeout_seconds = 5, .chrome_path = empty.string(), .new_chrome = true}, env);
    FAIL() << "no error";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()),
              "无法启动 Chrome/Edge 调试窗口，请确认本机已安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。");
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause chained";
    } catch (const std::system_error&) {
    }
  }
  EXPECT_TRUE(clock.sleeps.empty());
}

// Refused in the user's words, the system's error kept as the cause.
TEST_F(EnsureReadyNoBrowser, FileInPlaceOfTheProfileIsRefusedWithTheSystemsErrorAsCause) {
  const int port = vorlane_test::free_port();
  const auto profile = home.path() / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + std::to_string(port));
  attach_test::write_file(profile, "in the way");
  try {
    attach::start_new_chrome({.endpoint = vorlane_test::endpoint_of("http://127.0.0.1:" + std::to_string(port)),
                              .chrome_path = empty.string()});
    ADD_FAILURE() << "no error";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()), "vorlane Rufus Chrome profile 不是目录，无法启动浏览器：" + profile.string());
    const auto cause = platform_test::cause_of(e);
    ASSERT_TRUE(cause);
    EXPECT_THROW(std::rethrow_exception(cause), fs::filesystem_error);
  }
  EXPECT_EQ(attach_test::read_file(profile), "in the way");
}

// A launched browser listens on 127.0.0.1 only: a launch for any other host
// would leave it running where the endpoint never looks.
TEST_F(EnsureReadyNoBrowser, ALaunchForAHostTheBrowserDoesNotListenOnIsRefusedBeforeAnything) {
  for (const std::string url : {"http://[::1]:9555", "http://127.0.0.2:9555", "http://192.0.2.1:9555"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(attach::ensure_cdp_ready({.endpoint = vorlane_test::endpoint_of(url),
                                           .chrome_path = empty.string(),
                                           .new_chrome = true},
                                          env),
                 std::invalid_argument);
  }
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_FALSE(fs::exists(home.path() / ".vorlane"));
}

}  // namespace
