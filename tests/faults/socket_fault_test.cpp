// The connection to the browser fails without the browser dying: the
// WebSocket cut in the middle of a frame, and endpoints that accept a
// connection and then never answer. Every call ends within a bound with its
// documented error, and the browser behind is left as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "fault_fixtures.hpp"
#include "fault_proxy.hpp"
#include "platform/local_http_server.hpp"
#include "support/marketplace_server.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"

namespace {

namespace services = vorlane::amazon_rufus::services;
namespace domain = vorlane::amazon_rufus::domain;
using namespace vorlane_fault;
using nlohmann::json;

constexpr const char* kConnectFailed = "无法连接 Chrome CDP: ";
constexpr const char* kEndpointUnavailable = "Chrome CDP 端点不可用: ";

bool has_cookie(const json& state, const std::string& name) {
  for (const auto& c : state.value("cookies", json::array()))
    if (c.value("name", "") == name) return true;
  return false;
}

// Cut in the middle of an answer frame. While connecting the call fails as a
// connection error; once connected, the storage-state read gets the client's
// page-closed error. Either way the browser keeps its cookies: a direct read
// afterwards sees them.
TEST(WebSocketDropped, MidFrameEndsTheCallAndLeavesTheBrowserWhole) {
  vorlane_test::MarketplaceServer server;
  vorlane_test::TestBrowser browser;
  {
    // Cookies for the state read to carry (and for the check afterwards).
    services::BrowserAttachService service;
    service.capture_storage_state({.marketplace_url = server.origin() + "/cookies", .cdp_url = browser.cdp_url()});
  }
  struct Case {
    const char* name;
    const char* marker;  // in the answer to cut
    bool while_connecting;
  };
  for (const Case& c : {Case{"the first answer", "", true}, Case{"the cookies answer", "\"cookies\":[", false}}) {
    SCOPED_TRACE(c.name);
    FaultProxy proxy(browser.port());
    proxy.on_frame([&](Direction d, const std::string& payload) {
      if (d == Direction::ToClient && payload.find(c.marker) != std::string::npos) return Verdict::CutMidFrame;
      return Verdict::Forward;
    });
    services::BrowserAttachService service;
    const Failure f = run_timed([&] {
      service.capture_storage_state(
          {.marketplace_url = server.origin() + "/cookies", .cdp_url = proxy.url(), .timeout_seconds = 10});
    });
    EXPECT_EQ(proxy.cuts(), 1);
    if (c.while_connecting) {
      EXPECT_EQ(message_as<domain::ChromeCdpUnavailableError>(f.error), kConnectFailed + proxy.url());
      EXPECT_TRUE(cause_of(f.error));
    } else {
      const std::string message = message_as<automation::TargetClosedError>(f.error);
      EXPECT_EQ(message.rfind(automation::kTargetClosedMessage, 0), 0u) << message;
    }
    EXPECT_LT(f.took, milliseconds(20000));
    ASSERT_TRUE(browser.alive());
    services::BrowserAttachService direct;
    const json state = direct.capture_storage_state(
        {.marketplace_url = server.origin() + "/", .cdp_url = browser.cdp_url(), .timeout_seconds = 10});
    EXPECT_TRUE(has_cookie(state, "persistent-cookie")) << state.dump();
  }
}

// A peer that speaks broken CDP: every answer an error whose fields have the
// wrong types. Decoding runs on the client's I/O thread, where a throw would
// end the process; the call must end as a connection error instead.
TEST(MalformedPeer, WrongTypedErrorAnswersEndTheConnectAsAConnectionError) {
  vorlane_test::TestBrowser browser;
  FaultProxy proxy(browser.port());
  std::atomic<int> rewritten{0};
  proxy.on_frame([&](Direction d, std::string& payload) {
    if (d != Direction::ToClient || payload.rfind("{\"id\":", 0) != 0) return Verdict::Forward;
    const json answer = json::parse(payload);
    payload = json{{"id", answer.at("id")}, {"error", {{"code", "bad"}, {"message", json::array({7})}}}}.dump();
    ++rewritten;
    return Verdict::Rewrite;
  });
  services::BrowserAttachService service;
  const Failure f = run_timed([&] {
    service.capture_storage_state({.marketplace_url = "https://www.amazon.com/", .cdp_url = proxy.url(), .timeout_seconds = 5});
  });
  EXPECT_GE(rewritten.load(), 1);
  EXPECT_EQ(message_as<domain::ChromeCdpUnavailableError>(f.error), kConnectFailed + proxy.url());
  EXPECT_TRUE(cause_of(f.error));
  EXPECT_LT(f.took, milliseconds(20000));
  EXPECT_TRUE(browser.alive());
}

// A port that accepts and never says a word: every probe runs into its own
// time-out, and the endpoint wait ends with "Chrome CDP 端点不可用: " + the URL.
TEST(SilentEndpoint, ProbeGivesEndpointUnavailableWithinTheWait) {
  SilentListener silent;
  const std::string cdp_url = "http://127.0.0.1:" + std::to_string(silent.port());
  services::BrowserAttachService service;
  const Failure f = run_timed([&] {
    service.capture_storage_state({.marketplace_url = "https://www.amazon.com/", .cdp_url = cdp_url, .timeout_seconds = 2});
  });
  EXPECT_EQ(message_as<domain::ChromeCdpUnavailableError>(f.error), kEndpointUnavailable + cdp_url);
  EXPECT_GE(silent.accepted(), 1u);
  EXPECT_GE(f.took, milliseconds(1900));
  EXPECT_LT(f.took, milliseconds(8000)) << "a probe outlived its own time-out";
}

// The version document answers, but its WebSocket address never completes a
// handshake, or completes it and then answers no command: the connect ends with
// "无法连接 Chrome CDP: " + the URL, bounded by the client's own deadlines.
TEST(SilentEndpoint, ConnectGivesConnectionErrorWithinTheClientDeadlines) {
  {
    SCOPED_TRACE("no handshake");
    // The client keeps the host and port the caller named and takes only the
    // path from the document, so the upgrade comes back to this same server.
    const json version = {{"Browser", "Chrome/156.0.0.0"},
                          {"webSocketDebuggerUrl", "ws://127.0.0.1:1/devtools/browser/silent"}};
    platform_test::LocalHttpServer http([&](const std::string& target, int) {
      if (target == "/json/version") return platform_test::Reply{.body = version.dump()};
      return platform_test::Reply{.kind = platform_test::Reply::Kind::NeverAnswer};
    });
    const std::string cdp_url = http.base();
    services::BrowserAttachService service;
    const Failure f = run_timed([&] {
      service.capture_storage_state({.marketplace_url = "https://www.amazon.com/", .cdp_url = cdp_url, .timeout_seconds = 2});
    });
    EXPECT_EQ(message_as<domain::ChromeCdpUnavailableError>(f.error), kConnectFailed + cdp_url);
    EXPECT_TRUE(cause_of(f.error));
    const auto targets = http.targets();
    EXPECT_NE(std::find(targets.begin(), targets.end(), "/devtools/browser/silent"), targets.end());
    EXPECT_LT(f.took, milliseconds(30000));
  }
  {
    SCOPED_TRACE("handshake, then silence");
    vorlane_test::TestBrowser browser;
    FaultProxy proxy(browser.port());
    std::atomic<int> swallowed{0};
    proxy.on_frame([&](Direction d, const std::string&) {
      if (d == Direction::ToBrowser) ++swallowed;
      return d == Direction::ToBrowser ? Verdict::Swallow : Verdict::Forward;
    });
    services::BrowserAttachService service;
    const Failure f = run_timed([&] {
      service.capture_storage_state(
          {.marketplace_url = "https://www.amazon.com/", .cdp_url = proxy.url(), .timeout_seconds = 2});
    });
    EXPECT_EQ(message_as<domain::ChromeCdpUnavailableError>(f.error), kConnectFailed + proxy.url());
    EXPECT_TRUE(cause_of(f.error));
    EXPECT_GE(swallowed.load(), 1);
    EXPECT_LT(f.took, milliseconds(40000));
    EXPECT_TRUE(browser.alive());
  }
}

}  // namespace
