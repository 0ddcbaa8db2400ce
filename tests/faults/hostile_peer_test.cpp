// Peers on loopback that answer the client in bad faith, or a browser that
// refuses it: an upgrade refused with a body, a WebSocket path made to add
// header lines or steer the terminal, a message that never ends, a
// DevToolsActivePort that is no file. Each call ends within a bound with an
// error that says what happened, in text that shows and obeys nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "automation/cdp/client.hpp"
#include "automation/cdp/connection.hpp"
#include "automation/fake_cdp_server.hpp"
#include "fault_fixtures.hpp"
#include "fault_proxy.hpp"
#include "platform/local_http_server.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"

namespace {

namespace fs = std::filesystem;
namespace services = vorlane::amazon_rufus::services;
namespace domain = vorlane::amazon_rufus::domain;
using namespace std::chrono_literals;
using namespace vorlane_fault;
using nlohmann::json;

constexpr const char* kConnectFailed = "无法连接 Chrome CDP: ";

bool has_control_character(std::string_view line) {
  return std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Every line of `text` free of control characters (the line breaks between them aside).
void expect_no_control_characters(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    EXPECT_FALSE(has_control_character(std::string_view(text).substr(start, end - start))) << text;
    start = end + 1;
  }
}

// Chromium refuses an upgrade to a target it does not know with 500 and one
// with a foreign Origin with 403, each with a body. The connect ends at once
// as a connection error whose cause names the status; the browser stays up.
TEST(RefusedUpgrade, ChromiumRefusalsWithABodyEndTheConnectAtOnceNamingTheStatus) {
  vorlane_test::TestBrowser browser;
  struct Case {
    const char* name;
    std::function<void(std::string& head)> rewrite;
    const char* status;
  };
  const Case cases[] = {
      {"an unknown target",
       [](std::string& head) {
         const auto start = head.find(' ') + 1;
         head.replace(start, head.find(' ', start) - start, "/devtools/page/no-such-target");
       },
       "HTTP 500 Internal Server Error"},
      {"a foreign origin",
       [](std::string& head) { head.insert(head.find("\r\n") + 2, "Origin: http://foreign.example\r\n"); },
       "HTTP 403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultProxy proxy(browser.port());
    std::atomic<int> rewritten{0};
    proxy.on_request([&](std::string& head) {
      if (head.find("/devtools/browser/") == std::string::npos) return;
      c.rewrite(head);
      ++rewritten;
    });
    services::BrowserAttachService service;
    const Failure f = run_bounded(60s, [&] {
      service.capture_storage_state({.marketplace_url = "https://www.amazon.com/", .cdp_url = proxy.url(), .timeout_seconds = 5});
    });
    EXPECT_EQ(rewritten.load(), 1);
    EXPECT_EQ(message_as<domain::ChromeCdpUnavailableError>(f.error), kConnectFailed + proxy.url());
    const std::string messages = messages_of(f.error);
    EXPECT_NE(messages.find(c.status), std::string::npos) << messages;
    EXPECT_LT(f.took, 5000ms) << "a refusal is an answer: nothing to wait for";
    EXPECT_TRUE(browser.alive());
  }
}

// /json/version names a WebSocket path that would add a header line to the
// upgrade, that holds terminal escapes or a space, or that is 4 MB long. No
// upgrade goes out with such a path; the error's every line is free of
// control characters and short.
TEST(HostileVersionDocument, AWebSocketPathIsNeverSentWithControlsAndIsShownEscapedAndShort) {
  struct Case {
    const char* name;
    std::string path;
    bool sent;  // whether an upgrade may go out with it
  };
  const Case cases[] = {
      {"a header line", "/devtools/browser/x\r\nX-Injected: 1", false},
      {"terminal escapes", "/devtools/browser/\x1b]0;owned\x07\x1b[2J", false},
      {"a space", "/devtools/browser/a b", false},
      {"4 MB", "/devtools/browser/" + std::string(4u << 20, 'a'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string version = json{{"webSocketDebuggerUrl", "ws://127.0.0.1:1" + c.path}}.dump();
    platform_test::LocalHttpServer http([&](const std::string& target, int) {
      if (target == "/json/version") return platform_test::Reply{.body = version};
      return platform_test::Reply{.kind = platform_test::Reply::Kind::CloseAtOnce};
    });
    services::BrowserAttachService service;
    const Failure f = run_bounded(60s, [&] {
      service.capture_storage_state({.marketplace_url = "https://www.amazon.com/", .cdp_url = http.base(), .timeout_seconds = 2});
    });
    EXPECT_EQ(message_as<domain::ChromeCdpUnavailableError>(f.error), kConnectFailed + http.base());
    const std::string messages = messages_of(f.error);
    expect_no_control_characters(messages);
    EXPECT_LT(messages.size(), 2000u) << messages.substr(0, 2000);
    for (const auto& head : http.heads()) {
      EXPECT_EQ(head.find("\r\nX-Injected"), std::string::npos) << head;
      if (!c.sent) EXPECT_EQ(head.rfind("GET /json/version ", 0), 0u) << head.substr(0, 200);
    }
  }
}

// A message that never ends, in continuation frames of 1 MB (each far below
// the limit): once the message passes 256 MB the connection fails, saying so,
// long before the peer would stop sending.
TEST(EndlessMessage, ContinuationFramesPastTheLimitFailTheConnectionSayingSo) {
  vorlane_test::FakeCdpServer server;
  server.set_script([](vorlane_test::FakeCdpServer& s, const json&) {
    s.send_endless_message(std::size_t{1} << 20, std::size_t{320} << 20);
    return true;
  });
  std::promise<std::string> closed;
  auto reason = closed.get_future();
  std::size_t sent_at_close = 0;
  auto connection = automation::cdp::Connection::open(
      automation::CdpEndpoint::parse_websocket(server.ws_url()), [](std::string_view) {},
      [&](const std::string& why) {
        sent_at_close = server.endless_sent();
        closed.set_value(why);
      });
  connection->send(R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1"}})");
  // A bound against hanging only: a quarter of a gigabyte through one loopback
  // socket takes over 30 s on a slow machine or under a Windows emulation.
  ASSERT_EQ(reason.wait_for(120s), std::future_status::ready) << "still reading after " << server.endless_sent() << " bytes";
  EXPECT_NE(reason.get().find("over the limit of 256 MB"), std::string::npos);
  EXPECT_GE(sent_at_close, std::size_t{256} << 20);
  EXPECT_LT(sent_at_close, std::size_t{300} << 20);
  connection->close();
}

// An endpoint that serves no version document: the service looks first in the
// profile it owns for that port, whose file names the browser it launched.
TEST(HostileActivePortFile, TheServiceLooksInTheProfileItOwnsForThePort) {
  vorlane_test::FakeCdpServer server;
  server.set_http(404, "no version document");
  vorlane_test::TempHome home;
  const std::string port = std::to_string(server.port());
  const fs::path owned = home.path() / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + port);
  fs::create_directories(owned);
  std::ofstream(owned / "DevToolsActivePort") << port << "\n/devtools/browser/owned\n";
  services::BrowserAttachService service;
  run_bounded(60s, [&] {
    service.capture_storage_state({.marketplace_url = "https://www.amazon.com/", .cdp_url = server.http_url(), .timeout_seconds = 2});
  });
  const auto targets = server.upgrade_targets();
  EXPECT_EQ(targets.empty() ? "(no upgrade)" : targets.front(), "/devtools/browser/owned");
}

}  // namespace
