// The client against a scripted fake DevTools socket: protocol faults, deadlines,
// lazy attach, housekeeping of paused targets, socket loss, read pacing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "automation/cdp/client.hpp"
#include "automation/cdp/connection.hpp"
#include "automation/cdp/discovery.hpp"
#include "automation/cdp/storage_state.hpp"
#include "fake_cdp_server.hpp"
#include "platform/environment.hpp"
#include "platform/interruption.hpp"
#include "support/temp_home.hpp"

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
  auto browser = client.connect_over_cdp(automation::CdpEndpoint::parse_websocket(server.ws_url()));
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
  auto page = client.connect_over_cdp(automation::CdpEndpoint::parse_websocket(server.ws_url()))->contexts().at(0)->pages().at(0);
  EXPECT_EQ(page->evaluate("() => 'big'").get<std::string>().size(), big.size());
  client.stop();
}

// The cookie answer is read keeping only what the state is made of: the state
// must be the one made from the whole answer, whatever else a cookie carries.
TEST(CdpProtocol, TheStorageStateIsTheOneOfTheWholeCookieAnswer) {
  const std::vector<std::string> answers = {
      // What Chromium sends, with fields the state does not use (an object among them).
      R"([{"name":"a","value":"1","domain":".amazon.com","path":"/","expires":1798761600.535267,"size":2,)"
      R"("httpOnly":true,"secure":true,"session":false,"sameSite":"None","priority":"Medium","sameParty":false,)"
      R"("sourceScheme":"Secure","sourcePort":443,"partitionKey":{"topLevelSite":"https://x.test","hasCrossSiteAncestor":false}},)"
      R"({"name":"b","value":"","domain":"x.test","path":"/p","expires":-1,"size":1,"httpOnly":false,"secure":false,"session":true}])",
      // A repeated field (the later counts), wrong types, a cookie without a name, one that is no object.
      R"([{"name":"c","name":"d","value":5,"domain":"y","path":"/","expires":"soon","secure":"yes","sameSite":"Strict"},)"
      R"({"value":"v","domain":"y","path":"/"},7,{"name":"e","domain":"y","path":"/","expires":1e3,"session":null,"extra":[[{"name":"z"}]]}])",
      // A lone surrogate: the message is read again with it replaced.
      R"([{"name":"f","value":"\ud800x","domain":"y","path":"/","expires":2e9,"priority":"\udc00"}])",
  };
  for (const auto& cookies : answers) {
    SCOPED_TRACE(cookies);
    FakeCdpServer server;
    auto base = browser_with_tabs(1);
    server.set_script([&](FakeCdpServer& s, const json& c) {
      if (c.value("method", "") == "Storage.getCookies") {
        s.send_text(R"({"id":)" + std::to_string(c["id"].get<long long>()) + R"(,"result":{"cookies":)" + cookies + "}}");
        return true;
      }
      return base(s, c);
    });
    CdpClient client(quick_options());
    auto browser = client.connect_over_cdp(automation::CdpEndpoint::parse_websocket(server.ws_url()));
    const auto state = browser->contexts().at(0)->storage_state();
    const auto whole = json::parse(automation::cdp::replace_lone_surrogates(cookies));
    EXPECT_EQ(state.dump(), automation::cdp::build_storage_state(whole, {}).dump());
    EXPECT_FALSE(state["cookies"].empty());
    client.stop();
  }
}

// A body the event left out is fetched; whatever shape the browser's answer
// has, the request gives the body it names, or says it has none to give.
TEST(CdpProtocol, ABodyLeftOutOfItsEventIsTheOneTheBrowserAnswers) {
  struct Case {
    const char* name;
    std::string result;  // the answer's "result" (or "error") member, as sent
    std::optional<std::string> body;  // nullopt: RequestBodyUnavailableError
  };
  const std::string big(3'000'000, 'x');
  std::string escaped, unescaped;
  for (int i = 0; i < 100000; ++i) {
    escaped += "\\n\\u4e2d";
    unescaped += "\n\xe4\xb8\xad";
  }
  const std::vector<Case> cases = {
      {"text", R"("result":{"postData":"{\"tabId\":\"T1\"}","base64Encoded":false})", R"({"tabId":"T1"})"},
      {"base64", R"("result":{"postData":"e//pfQ==","base64Encoded":true})", "\x7b\xff\xe9\x7d"},
      {"no flag", R"("result":{"postData":"a"})", "a"},
      {"escapes", R"("result":{"post\u0044ata":"\u00e9\n\"\ud83d\ude00\/","base64Encoded":false})", "\xc3\xa9\n\"\xf0\x9f\x98\x80/"},
      {"lone surrogate", R"("result":{"postData":"a\ud800b"})", "a\xef\xbf\xbd" "b"},
      {"large", R"("result":{"postData":")" + big + R"("})", big},
      {"large and escaped", R"("result":{"postData":")" + escaped + R"("})", unescaped},
      {"empty result", R"("result":{})", ""},
      {"error", R"("error":{"code":-32000,"message":"No post data available for the request"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCdpServer server;
    auto base = browser_with_tabs(1);
    server.set_script([&](FakeCdpServer& s, const json& command) {
      const std::string method = command.value("method", "");
      if (method == "Network.enable") {
        s.answer(command, json::object());
        s.send_text(R"({"method":"Network.requestWillBeSent","sessionId":"S0","params":{"requestId":"R1",)"
                    R"("request":{"url":"https://www.amazon.com/rufus/cl/streaming","hasPostData":true}}})");
        return true;
      }
      if (method == "Network.getRequestPostData") {
        s.send_text(R"({"id":)" + std::to_string(command["id"].get<long long>()) + "," + c.result + R"(,"sessionId":"S0"})");
        return true;
      }
      return base(s, command);
    });
    CdpClient client(quick_options());
    auto page = client.connect_over_cdp(automation::CdpEndpoint::parse_websocket(server.ws_url()))->contexts().at(0)->pages().at(0);
    std::optional<std::optional<std::string>> seen;
    page->on_request([&](automation::Request& request) {
      try {
        seen = request.post_data();
      } catch (const automation::RequestBodyUnavailableError&) {
        seen = std::optional<std::string>();
      }
    });
    EXPECT_TRUE(page->wait_until(5000ms, [&] { return seen.has_value(); }));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, c.body);
    client.stop();
  }
}

TEST(CdpProtocol, EveryCommandHasADeadline) {
  FakeCdpServer server;
  auto base = browser_with_tabs(1);
  server.set_script([base](FakeCdpServer& s, const json& c) {
    if (c.value("method", "") == "Runtime.evaluate") return true;  // a tab that never answers
    return base(s, c);
  });
  CdpClient client(quick_options());
  auto page = client.connect_over_cdp(automation::CdpEndpoint::parse_websocket(server.ws_url()))->contexts().at(0)->pages().at(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(page->evaluate("() => 1"), automation::TimeoutError);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 5s);
  client.stop();
}

// The browser may report a tab's address without a navigation event (an error
// page's address comes that way): the URL callbacks run once per new address.
TEST(CdpProtocol, AnAddressReportedByTheBrowserAloneRunsTheUrlCallbacks) {
  FakeCdpServer server;
  server.set_script(browser_with_tabs(1));
  CdpClient client(quick_options());
  auto page = client.connect_over_cdp(automation::CdpEndpoint::parse_websocket(server.ws_url()))->contexts().at(0)->pages().at(0);
  std::vector<std::string> seen;
  page->on_url_changed([&seen, tab = page.get()] { seen.push_back(tab->url()); });
  // An empty address keeps the one before (the same address after it is no new one); the last
  // address only marks the end: every event before it has been handled once it is seen.
  for (const char* url : {"about:blank", "https://ads.example/x?adid=7", "", "https://ads.example/x?adid=7",
                          "https://end.example/"}) {
    server.send_json({{"method", "Target.targetInfoChanged"},
                      {"params", {{"targetInfo", {{"targetId", "T0"}, {"type", "page"}, {"url", url}}}}}});
  }
  EXPECT_TRUE(page->wait_until(10s, [&] { return page->url() == "https://end.example/"; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"https://ads.example/x?adid=7", "https://end.example/"}));
  client.stop();
}

TEST(CdpProtocol, ConnectingTouchesNoTabAndUsingOneSetsUpOnlyThatOne) {
  FakeCdpServer server;
  server.set_script(browser_with_tabs(50));
  CdpClient client(quick_options());
  auto browser = client.connect_over_cdp(automation::CdpEndpoint::parse_websocket(server.ws_url()));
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
  auto browser = client.connect_over_cdp(automation::CdpEndpoint::parse_websocket(server.ws_url()));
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
  EXPECT_TRUE(context->pages()[0]->wait_until(10s, [&] { return !bodies.empty(); }));
  EXPECT_EQ(bodies, std::vector<std::string>{"{\"a\":1}"});
  client.stop();
}

// Only the tabs the caller uses cost anything: a tab someone else opens is let
// go at once with nothing enabled, also one announced while our own new tab is
// being created (held only until the browser says which one is ours), and ours
// is set up before it runs, whether it is announced before the answer or after.
TEST(CdpProtocol, OnlyOurOwnNewTabIsSetUpAndEveryOtherOneRunsAtOnce) {
  for (const bool announced_first : {true, false}) {
    SCOPED_TRACE(announced_first);
    FakeCdpServer server;
    auto base = browser_with_tabs(0);
    server.set_script([base, announced_first](FakeCdpServer& s, const json& c) {
      if (c.value("method", "") == "Target.createTarget") {
        s.send_json(attached("OTHER", "TOTHER", true));
        if (announced_first) s.send_json(attached("MINE", "TMINE", true));
        s.answer(c, {{"targetId", "TMINE"}});
        if (!announced_first) s.send_json(attached("MINE", "TMINE", true));
        return true;
      }
      return base(s, c);
    });
    CdpClient client(quick_options());
    auto browser = client.connect_over_cdp(automation::CdpEndpoint::parse_websocket(server.ws_url()));
    auto context = browser->contexts().at(0);
    server.send_json(attached("LONE", "TLONE", true));
    ASSERT_TRUE(server.wait_for("Runtime.runIfWaitingForDebugger", "LONE", 3s));
    auto page = context->new_page();
    ASSERT_TRUE(server.wait_for("Runtime.runIfWaitingForDebugger", "MINE", 3s));
    ASSERT_TRUE(server.wait_for("Runtime.runIfWaitingForDebugger", "OTHER", 3s));
    std::map<std::string, std::vector<std::string>> by_session;
    for (const auto& m : server.received())
      if (m.contains("sessionId")) by_session[m["sessionId"]].push_back(m["method"]);
    EXPECT_EQ(by_session["LONE"], std::vector<std::string>{"Runtime.runIfWaitingForDebugger"});
    EXPECT_EQ(by_session["OTHER"], std::vector<std::string>{"Runtime.runIfWaitingForDebugger"});
    const auto& mine = by_session["MINE"];
    EXPECT_NE(std::find(mine.begin(), mine.end(), "Network.enable"), mine.end());
    EXPECT_NE(std::find(mine.begin(), mine.end(), "Page.enable"), mine.end());
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.back(), "Runtime.runIfWaitingForDebugger");  // resumed only once all of it is on
    client.stop();
  }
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
  auto page = client.connect_over_cdp(automation::CdpEndpoint::parse_websocket(server.ws_url()))->contexts().at(0)->pages().at(0);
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
  auto browser = client.connect_over_cdp(automation::CdpEndpoint::parse_websocket(server.ws_url()));
  auto page = browser->contexts().at(0)->pages().at(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(page->evaluate("() => 1"), automation::TargetClosedError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_THROW(page->wait_for_timeout(std::chrono::milliseconds(10)), automation::TargetClosedError);
  EXPECT_THROW(browser->contexts().at(0)->new_page(), automation::TargetClosedError);
  EXPECT_THROW(browser->new_browser_cdp_session()->send("Browser.getVersion"), automation::TargetClosedError);
  client.stop();
}

// A console closed on Windows (a hang-up) leaves the process seconds: a peer
// that answers nothing, not even the close frame, gets a short wait only.
TEST(CdpProtocol, AfterAHangUpAPeerThatAnswersNothingIsLeftQuickly) {
  for (const int signal : {platform::kSignalInterrupt, platform::kSignalHangUp}) {
    SCOPED_TRACE(signal);
    FakeCdpServer server;
    auto base = browser_with_tabs(1);
    server.set_script([base](FakeCdpServer& s, const json& c) {
      // The peer stops reading altogether: nothing answers the close frame either.
      if (c.value("method", "") == "Runtime.evaluate") std::this_thread::sleep_for(3s);
      return base(s, c);
    });
    CdpClient client(ClientOptions{});
    auto browser = client.connect_over_cdp(automation::CdpEndpoint::parse_websocket(server.ws_url()));
    auto page = browser->contexts().at(0)->pages().at(0);
    std::thread signal_thread([signal] {
      std::this_thread::sleep_for(200ms);
      platform::request_interruption(signal);
    });
    EXPECT_THROW(page->evaluate("() => 1"), platform::InterruptedError);
    signal_thread.join();
    const auto start = std::chrono::steady_clock::now();
    client.stop();
    const auto took = std::chrono::steady_clock::now() - start;
    platform::clear_interruption();
    if (signal == platform::kSignalHangUp) {
      EXPECT_LT(took, 1500ms);
    } else {
      EXPECT_GE(took, 1500ms);  // otherwise the peer has its time to answer
    }
  }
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
  auto session = client.connect_over_cdp(automation::CdpEndpoint::parse_websocket(server.ws_url()))->new_browser_cdp_session();
  EXPECT_THROW(session->send("Browser.crash"), automation::cdp::ProtocolError);
  EXPECT_NO_THROW(session->send("Browser.close"));
  client.stop();
}

// An error answer always fails its call with some text, whatever its message.
TEST(CdpProtocol, AnErrorAnswerWithoutATextStillFailsWithOne) {
  FakeCdpServer server;
  auto base = browser_with_tabs(0);
  const json errors[] = {{{"code", -32000}, {"message", ""}}, {{"code", -32000}}, {{"message", 7}}};
  server.set_script([base, &errors](FakeCdpServer& s, const json& c) {
    const std::string method = c.value("method", "");
    if (method.rfind("Test.fail", 0) == 0) {
      s.send_json({{"id", c["id"]}, {"error", errors[method.back() - '0']}});
      return true;
    }
    return base(s, c);
  });
  CdpClient client(quick_options());
  auto session = client.connect_over_cdp(automation::CdpEndpoint::parse_websocket(server.ws_url()))->new_browser_cdp_session();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    try {
      session->send("Test.fail" + std::to_string(i));
      ADD_FAILURE() << "no error";
    } catch (const automation::cdp::ProtocolError& error) {
      EXPECT_EQ(error.protocol_message(), "unknown error");
    }
  }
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
  auto browser = client.connect_over_cdp(automation::CdpEndpoint::parse_websocket(server.ws_url()));
  // Watched from its start, so it stays paused while its set-up goes unanswered.
  browser->contexts().at(0)->on_page([](automation::PagePtr) {});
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
  auto profile = home.path() / "a-profile";
  std::filesystem::create_directories(profile);
  std::ofstream(profile / "DevToolsActivePort") << server.port() << "\n/devtools/browser/fake\n";
  const auto endpoint = automation::CdpEndpoint::parse(server.http_url());
  CdpClient client(quick_options());
  auto browser = client.connect_over_cdp(endpoint, {.profile_dirs = {profile}});
  EXPECT_EQ(browser->contexts().at(0)->pages().size(), 2u);
  client.stop();

  // A file naming another port is not followed.
  std::ofstream(profile / "DevToolsActivePort") << (server.port() + 1) << "\n/devtools/browser/fake\n";
  CdpClient other(quick_options());
  EXPECT_THROW(other.connect_over_cdp(endpoint, {.profile_dirs = {profile}}), std::runtime_error);
}

// The browsers' own folders are looked for in the home the rest of the program
// uses, not in a variable only the other platform reads for it (HOME in a
// Unix-like shell on Windows, USERPROFILE on POSIX).
TEST(CdpDiscovery, ActivePortFoldersAreInThePlatformsHome) {
  vorlane_test::TempHome home;
  const auto decoy = vorlane_test::make_temp_dir("vorlane-decoy-home");
  const bool posix = std::string(vorlane_test::home_variable()) == "HOME";
  const char* other = posix ? "USERPROFILE" : "HOME";
  const auto saved_other = platform::get_env(other), saved_config = platform::get_env("XDG_CONFIG_HOME");
  vorlane_test::set_env(other, decoy.string());
  vorlane_test::set_env("XDG_CONFIG_HOME", std::nullopt);
  struct Case {
    const char* name;
    std::optional<std::string> home;  // the platform's own variable
  };
  const Case cases[] = {{"set", home.path().string()}, {"empty", ""}, {"unset", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorlane_test::set_env(vorlane_test::home_variable(), c.home);
    const auto dirs = automation::cdp::devtools_active_port_dirs({});
    const auto expected = platform::home_directory() / ".config" / "chromium";
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), expected), dirs.end()) << expected;
    for (const auto& dir : dirs) EXPECT_NE(dir.string().rfind(decoy.string(), 0), 0u) << dir;
  }
  vorlane_test::set_env(vorlane_test::home_variable(), home.path().string());
  vorlane_test::set_env(other, saved_other);
  vorlane_test::set_env("XDG_CONFIG_HOME", saved_config);
  vorlane_test::remove_test_tree(decoy);
}

TEST(CdpDiscovery, VersionDocumentGivesThePathOnTheCallersHost) {
  FakeCdpServer server;
  server.set_script(browser_with_tabs(1));
  server.set_http(200, json({{"webSocketDebuggerUrl", "ws://elsewhere.invalid:1/devtools/browser/fake"}}).dump());
  CdpClient client(quick_options());
  auto browser = client.connect_over_cdp(automation::CdpEndpoint::parse(server.http_url() + "/"));
  EXPECT_EQ(browser->contexts().at(0)->pages().size(), 1u);
  client.stop();
}

}  // namespace

// The socket loop under a dense stream: it waits out a pause between reads so
// one wake-up takes many messages, but a lone message after a quiet spell and
// the answer to a command just sent are never held back by it.
TEST(CdpConnection, ADenseStreamTakesFewWakeUpsWhileLoneMessagesAndAnswersGoAtOnce) {
  using automation::cdp::Connection;
  using Clock = std::chrono::steady_clock;
  FakeCdpServer server;
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> seen;
  int idles = 0;
  Connection::Options options;
  options.read_pause = 400ms;  // long, so that the timing below has room on a slow machine
  options.dense_messages = 8;
  auto connection = Connection::open(
      automation::CdpEndpoint::parse_websocket(server.ws_url()),
      [&](std::string_view m) {
        std::lock_guard lock(mu);
        seen.emplace_back(Clock::now(), std::string(m));
      },
      [](const std::string&) {},
      [&] {
        std::lock_guard lock(mu);
        ++idles;
      },
      options);
  const auto arrived = [&](std::size_t count) {
    const auto until = Clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (seen.size() >= count) return seen[count - 1].first;
      }
      if (Clock::now() > until) return Clock::time_point{};
      std::this_thread::sleep_for(1ms);
    }
  };

  // One round trip first: the server then surely holds the connection.
  connection->send(R"({"id":1,"method":"Test.ping"})");
  ASSERT_NE(arrived(1), Clock::time_point{});
  std::this_thread::sleep_for(50ms);

  auto sent = Clock::now();
  server.send_text("lone");
  auto at = arrived(2);
  ASSERT_NE(at, Clock::time_point{});
  EXPECT_LT(at - sent, 200ms);

  int idles_before;
  {
    std::lock_guard lock(mu);
    idles_before = idles;
  }
  constexpr int kBursts = 30, kPerBurst = 20;
  for (int b = 0; b < kBursts; ++b) {
    for (int i = 0; i < kPerBurst; ++i) server.send_text("m" + std::to_string(b * kPerBurst + i));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(arrived(2 + kBursts * kPerBurst), Clock::time_point{});
  {
    std::lock_guard lock(mu);
    for (int n = 0; n < kBursts * kPerBurst; ++n) ASSERT_EQ(seen[2 + n].second, "m" + std::to_string(n));
    // Without the pause every burst would cost at least one wake-up.
    EXPECT_LT(idles - idles_before, kBursts * 2 / 3);
  }

  // Still inside the dense spell: a command's answer is read as soon as it comes.
  sent = Clock::now();
  connection->send(R"({"id":7,"method":"Test.ping"})");
  at = arrived(3 + kBursts * kPerBurst);
  ASSERT_NE(at, Clock::time_point{});
  EXPECT_LT(at - sent, 200ms);
  {
    std::lock_guard lock(mu);
    EXPECT_NE(seen.back().second.find("\"id\":7"), std::string::npos);
  }
  connection->close();
}
