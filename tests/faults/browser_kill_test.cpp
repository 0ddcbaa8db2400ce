// The browser dies (killed by PID) at the worst moments of a call: while the
// client connects, while a tab navigates, while the watch flow waits on its
// tab, and while the storage state is read. Each call must end within a bound
// with the error its operation documents, and the browser's processes must go.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "automation/automation.hpp"
#include "fault_fixtures.hpp"
#include "fault_proxy.hpp"
#include "support/marketplace_server.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"

namespace {

namespace services = vorlane::amazon_rufus::services;
namespace domain = vorlane::amazon_rufus::domain;
using namespace vorlane_fault;

constexpr const char* kConnectFailed = "无法连接 Chrome CDP: ";
constexpr const char* kPageClosed =
    "监听 Rufus 登录页时页面、上下文或浏览器已关闭；请确认没有浏览器扩展或外部自动化反复打开并关闭页签后重试。";

class BrowserKilled : public testing::Test {
 protected:
  // Kills the browser once, from whichever thread sees the moment first.
  void kill_browser() {
    if (!killed_.exchange(true)) vorlane_test::kill_process(browser_.pid());
  }
  bool killed() const { return killed_; }

  // After the fault: the call's browser is gone with its helpers, and the same
  // process can still capture from a healthy browser (no state left stuck).
  void expect_clean_after() {
    EXPECT_TRUE(browser_.wait_for_exit(milliseconds(5000)));
    expect_group_drains(browser_.pid());
    vorlane_test::TestBrowser fresh;
    services::BrowserAttachService service;
    const auto state = service.capture_storage_state(
        {.marketplace_url = server_.origin() + "/", .cdp_url = fresh.cdp_url(), .timeout_seconds = 10});
    EXPECT_TRUE(state.contains("cookies")) << state.dump();
  }

  vorlane_test::MarketplaceServer server_;
  vorlane_test::TestBrowser browser_;
  std::atomic<bool> killed_{false};
};

// Connect over CDP fails as "无法连接 Chrome CDP: " + the CDP URL as passed,
// with the connection error nested: at the WebSocket upgrade, and after the
// upgrade at the client's first command.
TEST(BrowserKilledDuringConnect, FailsAsConnectionError) {
  enum class At { Upgrade, FirstCommand };
  vorlane_test::MarketplaceServer server;
  for (At at : {At::Upgrade, At::FirstCommand}) {
    SCOPED_TRACE(at == At::Upgrade ? "at the upgrade" : "at the first command");
    vorlane_test::TestBrowser browser;
    const pid_t pid = browser.pid();
    const int port = browser.port();
    FaultProxy proxy(port);
    std::atomic<bool> fired{false};
    if (at == At::Upgrade) {
      proxy.on_request([&](const std::string& head) {
        if (head.find("/devtools/browser/") == std::string::npos || fired.exchange(true)) return;
        vorlane_test::kill_process(pid);
        wait_port_closed(port, milliseconds(5000));  // the upgrade then finds nobody
      });
    } else {
      proxy.on_frame([&](Direction d, const std::string&) {
        if (d == Direction::ToBrowser && !fired.exchange(true)) vorlane_test::kill_process(pid);
        return Verdict::Swallow;
      });
    }
    services::BrowserAttachService service;
    const std::string cdp_url = proxy.url() + "/";  // passed on exactly, trailing slash and all
    const Failure f = run_timed([&] {
      service.capture_storage_state({.marketplace_url = server.origin() + "/", .cdp_url = cdp_url, .timeout_seconds = 5});
    });
    EXPECT_TRUE(fired);
    EXPECT_EQ(message_as<domain::ChromeCdpUnavailableError>(f.error), kConnectFailed + cdp_url);
    EXPECT_TRUE(cause_of(f.error)) << "the connection error is kept as the cause";
    EXPECT_LT(f.took, milliseconds(20000));
    EXPECT_TRUE(browser.wait_for_exit(milliseconds(5000)));
    expect_group_drains(pid);
  }
}

// capture_seed_request passes the client's error through unchanged: the
// page-closed error of the automation interface, not a time-out.
TEST_F(BrowserKilled, DuringGotoEndsWithTargetClosedError) {
  server_.handle("/dp/B0FAULT001", [&](const vorlane_test::ReceivedRequest&) {
    kill_browser();
    return vorlane_test::Response{.never_answer = true};
  });
  services::BrowserAttachService service;
  const Failure f = run_timed([&] {
    service.capture_seed_request({.asin = "B0FAULT001",
                                  .country = "US",
                                  .page_url = server_.origin() + "/dp/B0FAULT001",
                                  .cdp_url = browser_.cdp_url(),
                                  .timeout_seconds = 60});
  });
  EXPECT_TRUE(killed());
  const std::string message = message_as<automation::TargetClosedError>(f.error);
  EXPECT_EQ(message.rfind(automation::kTargetClosedMessage, 0), 0u) << message;
  EXPECT_LT(f.took, milliseconds(20000)) << "the 60 s navigation budget must not be waited out";
  expect_clean_after();
}

// The watch flow spends its time in the poll wait on the login tab; a browser
// lost there ends the call with the page-closed SeedRequestNotCapturedError,
// the client's error nested.
TEST_F(BrowserKilled, DuringPollWaitEndsWithPageClosedError) {
  FaultProxy proxy(browser_.port());
  services::BrowserAttachService service;
  std::atomic<bool> stop{false};
  // Between poll waits the client asks for cookies and page text; inside a wait
  // it has no command out and sends nothing. Once a login detection has run,
  // no command unanswered and 300 ms of silence mean: a poll wait.
  std::mutex mu;
  std::set<long> unanswered;
  bool detecting = false;
  auto id_of = [](const std::string& payload) -> std::optional<long> {
    constexpr std::string_view prefix = "{\"id\":";
    if (payload.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return std::strtol(payload.c_str() + prefix.size(), nullptr, 10);
  };
  proxy.on_frame([&](Direction d, const std::string& payload) {
    std::lock_guard lock(mu);
    if (auto id = id_of(payload)) {
      if (d == Direction::ToBrowser) unanswered.insert(*id);
      else unanswered.erase(*id);
    }
    if (d == Direction::ToBrowser && payload.find("\"Storage.getCookies\"") != std::string::npos &&
        server_.wait_for_request("/ap/signin", milliseconds(0)))
      detecting = true;  // the login detection of a poll iteration
    return Verdict::Forward;
  });
  std::thread killer([&] {
    while (!stop) {
      std::this_thread::sleep_for(milliseconds(20));
      std::lock_guard lock(mu);
      if (detecting && unanswered.empty() && Clock::now() - proxy.last_client_byte() > milliseconds(300)) {
        kill_browser();
        return;
      }
    }
  });
  const Failure f = run_timed([&] {
    service.watch_login_and_capture_seed_request({.asin = "B0FAULT002",
                                                  .country = "us",
                                                  .marketplace_url = server_.origin() + "/ap/signin",
                                                  .page_url = server_.origin() + "/dp/B0FAULT002",
                                                  .cdp_url = proxy.url(),
                                                  .timeout_seconds = 60,
                                                  .launch_if_needed = false});
  });
  stop = true;
  killer.join();
  EXPECT_TRUE(killed());
  EXPECT_EQ(message_as<domain::SeedRequestNotCapturedError>(f.error), kPageClosed);
  const auto cause = cause_of(f.error);
  ASSERT_TRUE(cause);
  EXPECT_NE(what_of(cause).find(automation::kTargetClosedMessage), std::string::npos) << what_of(cause);
  EXPECT_LT(f.took, milliseconds(30000));
  expect_clean_after();
}

// capture_storage_state passes the read's error through unchanged.
TEST_F(BrowserKilled, DuringStorageStateEndsWithTargetClosedError) {
  FaultProxy proxy(browser_.port());
  proxy.on_frame([&](Direction d, const std::string& payload) {
    if (d == Direction::ToBrowser && payload.find("\"Storage.getCookies\"") != std::string::npos) {
      kill_browser();
      return Verdict::Swallow;
    }
    return Verdict::Forward;
  });
  services::BrowserAttachService service;
  const Failure f = run_timed([&] {
    service.capture_storage_state(
        {.marketplace_url = server_.origin() + "/cookies", .cdp_url = proxy.url(), .timeout_seconds = 30});
  });
  EXPECT_TRUE(killed()) << "the state was read without Storage.getCookies";
  const std::string message = message_as<automation::TargetClosedError>(f.error);
  EXPECT_EQ(message.rfind(automation::kTargetClosedMessage, 0), 0u) << message;
  EXPECT_LT(f.took, milliseconds(20000));
  expect_clean_after();
}

}  // namespace
