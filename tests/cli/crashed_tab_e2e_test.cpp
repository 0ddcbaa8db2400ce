// A tab whose page crashed ("Aw, Snap!") in a person's browser: the commands
// work beside it, and storage-state, which reuses the first tab, as well.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_e2e.hpp"
#include "support/cli_run.hpp"
#include "support/marketplace_server.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"

namespace {

namespace beast = boost::beast;
using namespace std::chrono_literals;
using Tcp = boost::asio::ip::tcp;
using vorlane_test::vorlane;

struct Tab {
  std::string id;
  std::string url;
};

std::vector<Tab> tabs(int port) {
  std::vector<Tab> out;
  const auto answer = vorlane_test::local_http_get(port, "/json/list");
  if (!answer) return out;
  for (const auto& target : nlohmann::json::parse(answer->body)) {
    if (target.value("type", "") == "page") out.push_back({target.value("id", ""), target.value("url", "")});
  }
  return out;
}

// Crashes the tab's renderer over the tab's own DevTools socket, as a crash
// does, and returns once the browser says it crashed.
void crash_tab(int port, const std::string& target_id) {
  boost::asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  Tcp::resolver resolver(io);
  beast::get_lowest_layer(ws).expires_after(10s);
  beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/devtools/page/" + target_id);
  ws.text(true);
  ws.write(boost::asio::buffer(std::string(R"({"id":1,"method":"Inspector.enable"})")));
  ws.write(boost::asio::buffer(std::string(R"({"id":2,"method":"Page.crash"})")));
  beast::get_lowest_layer(ws).expires_after(10s);
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    const auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (message.is_object() && message.value("method", "") == "Inspector.targetCrashed") break;
  }
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

class CrashedTab : public cli_e2e::CliEndToEnd {};

// The crashed tab is the only one: storage-state reuses it and returns the
// state; beside it, capture and watch still get the seed from tabs of their own.
TEST_F(CrashedTab, StorageStateThroughTheOnlyTabThatCrashedAndCaptureAndWatchBesideIt) {
  vorlane_test::TempHome home;
  vorlane_test::TestBrowser person;
  const auto before = tabs(person.port());
  ASSERT_EQ(before.size(), 1u);
  crash_tab(person.port(), before.front().id);

  const auto page = origin() + "/cookies";
  const auto started = std::chrono::steady_clock::now();
  const auto state_run = vorlane({"amazon-rufus", "storage-state", "US", "--cdp-url", person.cdp_url(),
                                  "--marketplace-url", page, "--timeout", "20"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_EQ(state_run.exit_code, 0) << state_run.err;
  const auto state = nlohmann::json::parse(state_run.out);
  EXPECT_TRUE(cli_e2e::has_cookie(state, "domain-cookie", ".amazon.com")) << state.dump();
  const auto after = tabs(person.port());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.front().url, page);

  crash_tab(person.port(), after.front().id);
  const auto capture = vorlane({"amazon-rufus", "capture", "US", "B0CRASHED1", "--cdp-url", person.cdp_url(),
                                "--page-url", origin() + "/dp/B0CRASHED1", "--timeout", "20"});
  ASSERT_EQ(capture.exit_code, 0) << capture.err;
  EXPECT_EQ(nlohmann::json::parse(capture.out).at("asin"), "B0CRASHED1");

  // The watch registers the crashed tab among the existing ones and goes on.
  const auto watch = vorlane({"amazon-rufus", "watch", "US", "B0CRASHED2", "--cdp-url", person.cdp_url(),
                              "--marketplace-url", origin() + "/ap/signin?login_after_ms=0", "--page-url",
                              origin() + "/dp/B0CRASHED2", "--timeout", "30"});
  ASSERT_EQ(watch.exit_code, 0) << watch.err;
  EXPECT_EQ(nlohmann::json::parse(watch.out).at("seed_request").at("asin"), "B0CRASHED2");
}

}  // namespace
