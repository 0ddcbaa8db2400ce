// The client against a scripted fake DevTools socket: protocol faults, deadlines,
// lazy attach, housekeeping of paused targets, socket loss.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "automation/cdp/client.hpp"
#include "fake_cdp_server.hpp"
#include "support/temp_home.hpp"

#include <fstream>

namespace {

using namespace std::chrono_literals;
using automation::cdp::CdpClient;
using automation::cdp::ClientOptions;
using json = nlohmann::json;
using vorlane_test::FakeCdpServer;

json attached(const std::string& session, const std::string& target, bool waiting, const std::string& url = "about:blank") {
  return {{"method", "Target.attachedToTarget"},
          {"params",
           {{"sessionId", session},
            {"targetInfo", {{"targetId", target}, {"type", "page"}, {"url", url}, {"browserContextId", "CTX-DEFAULT"}}},
            {"waitingForDebugger", waiting}}}};
}

// Announces `pages` existing tabs when auto-attach is switched on, as Chromium does.
FakeCdpServer::Script browser_with_tabs(int pages) {
  return [pages](FakeCdpServer& s, const json& c) {
    if (c.value("method", "") == "Target.getBrowserContexts") {
      s.answer(c, {{"browserContextIds", json::array()}, {"defaultBrowserContextId", "CTX-DEFAULT"}});
      return true;
    }
    if (c.value("method", "") == "Target.setAutoAttach" && !c.contains("sessionId") && c["params"].value("autoAttach", false)) {
      for (int i = 0; i < pages; ++i) s.send_json(attached("S" + std::to_string(i), "T" + std::to_string(i), false));
      s.answer(c, json::object());
      return true;
    }
    return false;
  };
}

ClientOptions quick_options() {
  ClientOptions options;
  options.browser.router.command_timeout = 800ms;
  options.browser.page_setup_timeout = 800ms;
  return options;
}

TEST(CdpProtocol, SkipsMalformedBinaryUnknownAndForeignMessages) {
  FakeCdpServer server;
  auto base = browser_with_tabs(1);
  server.set_script([base](FakeCdpServer& s, const json& c) {
    if (c.value("method", "") == "Target.getBrowserContexts") {
      s.send_text("{not json");
      s.send_binary(std::string("\x00\x01\x02", 3));
      s.send_json({{"id", 987654}, {"result", json::object()}});                   // nobody asked
      s.send_json({{"id", "x"}, {"result", json::object()}});                      // not even a number
      s.send_json({{"method", "Network.requestWillBeSent"}, {"sessionId", "GHOST"}, {"params", {{"requestId", "1"}}}});
      s.send_json({{"method", "Some.futureEvent"}, {"params", {{"a", 1}}}});
      s.send_text("[1,2,3]");
    }
    if (c.value("method", "") == "Runtime.evaluate") {
      s.answer(c, {{"result", {{"type", "number"}, {"value", 7}}}});
      return true;
    }
    return base(s, c);
  });
  CdpClient client(quick_options());
  auto browser = client.connect_over_cdp(server.ws_url());
  auto pages = browser->contexts().at(0)->pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]->evaluate("() => 7"), 7);
  EXPECT_FALSE(server.saw_origin_header());
  client.stop();
}

TEST(CdpProtocol, AVeryLargeAnswerArrivesWhole) {
  FakeCdpServer server;
  auto base = browser_with_tabs(1);
  const std::string big(48 * 1024 * 1024, 'v');
  server.set_script([&](FakeCdpServer& s, const json& c) {
    if (c.value("method", "") == "Runtime.evaluate") {
      s.answer(c, {{"result", {{"type", "string"}, {"value", big}}}});
      return true;
    }
    return base(s, c);
  });
  ClientOptions options;
  CdpClient client(options);
  auto page = client.connect_over_cdp(server.ws_url())->contexts().at(0)->pages().at(0);
  EXPECT_EQ(page->evaluate("() => 'big'").get<std::string>().size(), big.size());
  client.stop();
}

TEST(CdpProtocol, EveryCommandHasADeadline) {
  FakeCdpServer server;
  auto base = browser_with_tabs(1);
  server.set_script([base](FakeCdpServer& s, const json& c) {
    if (c.value("method", "") == "Runtime.evaluate") return true;  // a tab that never answers
    return base(s, c);
  });
  CdpClient client(quick_options());
  auto page = client.connect_over_cdp(server.ws_url())->contexts().at(0)->pages().at(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(page->evaluate("() => 1"), automation::TimeoutError);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 5s);
  client.stop();
}

TEST(CdpProtocol, ConnectingTouchesNoTabAndUsingOneSetsUpOnlyThatOne) {
  FakeCdpServer server;
  server.set_script(browser_with_tabs(50));
  CdpClient client(quick_options());
  auto browser = client.connect_over_cdp(server.ws_url());
  auto pages = browser->contexts().at(0)->pages();
  ASSERT_EQ(pages.size(), 50u);
  for (const auto& m : server.received()) EXPECT_FALSE(m.contains("sessionId")) << m.dump();

  pages[7]->on_request([](automation::Request&) {});
  ASSERT_TRUE(server.wait_for("Target.setAutoAttach", "S7"));
  std::vector<std::string> setup;
  for (const auto& m : server.received()) {
    if (!m.contains("sessionId")) continue;
    EXPECT_EQ(m["sessionId"], "S7");
    setup.push_back(m["method"]);
  }
  // Watching requests needs the network only; the page domain waits until navigation matters.
  auto has = [&](const char* method) { return std::find(setup.begin(), setup.end(), method) != setup.end(); };
  EXPECT_TRUE(has("Network.enable"));
  EXPECT_TRUE(has("Target.setAutoAttach"));
  EXPECT_FALSE(has("Page.enable"));
  EXPECT_FALSE(has("Runtime.runIfWaitingForDebugger"));  // it was never paused
  pages[7]->on_frame_navigated([] {});
  ASSERT_TRUE(server.wait_for("Page.setLifecycleEventsEnabled", "S7"));
  ASSERT_TRUE(server.wait_for("Page.enable", "S7"));
  client.stop();
}

TEST(CdpProtocol, ANewTabIsSetUpAndResumedWhileTheCallerIsBusyElsewhere) {
  FakeCdpServer server;
  server.set_script(browser_with_tabs(0));
  CdpClient client(quick_options());
  auto browser = client.connect_over_cdp(server.ws_url());
  auto context = browser->contexts().at(0);
  std::vector<std::string> bodies;
  context->on_page([&](automation::PagePtr page) {
    page->on_request([&](automation::Request& r) { bodies.push_back(r.post_data().value_or("<none>")); });
  });
  server.send_json(attached("NEW", "TNEW", true));
  // The caller is not inside any client call: the I/O side resumes the tab on its own.
  auto resumed = server.wait_for("Runtime.runIfWaitingForDebugger", "NEW", 3s);
  ASSERT_TRUE(resumed);
  std::vector<std::string> order;
  for (const auto& m : server.received())
    if (m.value("sessionId", "") == "NEW") order.push_back(m["method"]);
  EXPECT_EQ(order.back(), "Runtime.runIfWaitingForDebugger");
  EXPECT_NE(std::find(order.begin(), order.end(), "Network.enable"), order.end());

  // A frame of it, paused too, is resumed and reports on the page.
  server.send_json({{"method", "Target.attachedToTarget"},
                    {"sessionId", "NEW"},
                    {"params",
                     {{"sessionId", "FRAME"},
                      {"targetInfo", {{"targetId", "TFRAME"}, {"type", "iframe"}, {"url", "https://x.example/"}}},
                      {"waitingForDebugger", true}}}});
  ASSERT_TRUE(server.wait_for("Runtime.runIfWaitingForDebugger", "FRAME", 3s));
  server.send_json({{"method", "Network.requestWillBeSent"},
                    {"sessionId", "FRAME"},
                    {"params", {{"requestId", "r1"}, {"request", {{"url", "https://x.example/rufus/cl/streaming"},
                                                                  {"method", "POST"},
                                                                  {"headers", {{"content-type", "application/json"}}},
                                                                  {"hasPostData", true},
                                                                  {"postDataEntries", {{{"bytes", "eyJhIjoxfQ=="}}}}}}}}});
  // Nothing user-visible happened yet: events wait for the caller's next blocking call.
  EXPECT_TRUE(context->pages().empty());
  context->storage_state();
  ASSERT_EQ(context->pages().size(), 1u);
  context->pages()[0]->wait_for_timeout(50);
  EXPECT_EQ(bodies, std::vector<std::string>{"{\"a\":1}"});
  client.stop();
}

TEST(CdpProtocol, ADetachedTargetFailsItsPendingCallAtOnce) {
  FakeCdpServer server;
  auto base = browser_with_tabs(1);
  server.set_script([base](FakeCdpServer& s, const json& c) {
    if (c.value("method", "") == "Runtime.evaluate") {
      s.send_json({{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "S0"}, {"targetId", "T0"}}}});
      return true;
    }
    return base(s, c);
  });
  ClientOptions options;  // default deadlines: the failure must not wait for them
  CdpClient client(options);
  auto page = client.connect_over_cdp(server.ws_url())->contexts().at(0)->pages().at(0);
  bool closed = false;
  page->on_close([&] { closed = true; });
  auto start = std::chrono::steady_clock::now();
  try {
    page->evaluate("() => 1");
    FAIL() << "evaluate on a detached target returned";
  } catch (const automation::TargetClosedError& e) {
    EXPECT_NE(std::string(e.what()).find(automation::kTargetClosedMessage), std::string::npos);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(closed);  // its close event came inside the failed call
  client.stop();
}

TEST(CdpProtocol, AnAbruptCloseFailsPendingAndLaterCalls) {
  FakeCdpServer server;
  auto base = browser_with_tabs(1);
  server.set_script([base](FakeCdpServer& s, const json& c) {
    if (c.value("method", "") == "Runtime.evaluate") {
      s.drop();
      return true;
    }
    return base(s, c);
  });
  ClientOptions options;
  CdpClient client(options);
  auto browser = client.connect_over_cdp(server.ws_url());
  auto page = browser->contexts().at(0)->pages().at(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(page->evaluate("() => 1"), automation::TargetClosedError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_THROW(page->wait_for_timeout(10), automation::TargetClosedError);
  EXPECT_THROW(browser->contexts().at(0)->new_page(), automation::TargetClosedError);
  EXPECT_THROW(browser->new_browser_cdp_session()->send("Browser.getVersion"), automation::TargetClosedError);
  client.stop();
}

TEST(CdpProtocol, BrowserCloseCountsTheDroppedSocketAsSuccess) {
  FakeCdpServer server;
  auto base = browser_with_tabs(0);
  server.set_script([base](FakeCdpServer& s, const json& c) {
    if (c.value("method", "") == "Browser.close") {
      s.drop();
      return true;
    }
    if (c.value("method", "") == "Browser.crash") {
      s.send_json({{"id", c["id"]}, {"error", {{"code", -32601}, {"message", "not allowed"}}}});
      return true;
    }
    return base(s, c);
  });
  CdpClient client(quick_options());
  auto session = client.connect_over_cdp(server.ws_url())->new_browser_cdp_session();
  EXPECT_THROW(session->send("Browser.crash"), automation::cdp::ProtocolError);
  EXPECT_NO_THROW(session->send("Browser.close"));
  client.stop();
}

TEST(CdpProtocol, StoppingReleasesPausedTabsAndDetaches) {
  FakeCdpServer server;
  auto base = browser_with_tabs(0);
  server.set_script([base](FakeCdpServer& s, const json& c) {
    // A frozen tab: its set-up commands are never answered.
    if (c.value("sessionId", "") == "FROZEN") return true;
    return base(s, c);
  });
  CdpClient client(quick_options());
  client.connect_over_cdp(server.ws_url());
  server.send_json(attached("FROZEN", "TF", true));
  ASSERT_TRUE(server.wait_for("Runtime.runIfWaitingForDebugger", "FROZEN"));
  auto before = server.received().size();
  client.stop();
  server.wait_for("Target.setDiscoverTargets", std::string(), 3s);
  auto all = server.received();
  std::vector<json> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  bool resumed_again = false, detached = false;
  for (const auto& m : after) {
    if (m.value("method", "") == "Runtime.runIfWaitingForDebugger" && m.value("sessionId", "") == "FROZEN") resumed_again = true;
    if (m.value("method", "") == "Target.setAutoAttach" && !m.contains("sessionId") && !m["params"].value("autoAttach", true)) detached = true;
  }
  EXPECT_TRUE(resumed_again);
  EXPECT_TRUE(detached);
}

TEST(CdpDiscovery, FallsBackToDevToolsActivePortWhenVersionIsMissing) {
  FakeCdpServer server;
  server.set_script(browser_with_tabs(2));
  server.set_http(404, "no such page");
  vorlane_test::TempHome home;
  auto profile = home.path() / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + std::to_string(server.port()));
  std::filesystem::create_directories(profile);
  std::ofstream(profile / "DevToolsActivePort") << server.port() << "\n/devtools/browser/fake\n";
  CdpClient client(quick_options());
  auto browser = client.connect_over_cdp(server.http_url());
  EXPECT_EQ(browser->contexts().at(0)->pages().size(), 2u);
  client.stop();

  // A file naming another port is not followed.
  std::ofstream(profile / "DevToolsActivePort") << (server.port() + 1) << "\n/devtools/browser/fake\n";
  CdpClient other(quick_options());
  EXPECT_THROW(other.connect_over_cdp(server.http_url()), std::runtime_error);
}

TEST(CdpDiscovery, VersionDocumentGivesThePathOnTheCallersHost) {
  FakeCdpServer server;
  server.set_script(browser_with_tabs(1));
  server.set_http(200, json({{"webSocketDebuggerUrl", "ws://elsewhere.invalid:1/devtools/browser/fake"}}).dump());
  CdpClient client(quick_options());
  auto browser = client.connect_over_cdp(server.http_url() + "/");
  EXPECT_EQ(browser->contexts().at(0)->pages().size(), 1u);
  client.stop();
}

}  // namespace
