#include "bare_client.hpp"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "platform/url.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Bare {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};

  void send(int id, const std::string& method, const nlohmann::json& params, const std::string& session) {
    nlohmann::json msg = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) msg["sessionId"] = session;
    ws.write(net::buffer(msg.dump()));
  }
  std::string read() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  // Sends a command and reads until its answer; events before it are dropped.
  nlohmann::json call(int id, const std::string& method, const nlohmann::json& params, const std::string& session = "") {
    send(id, method, params, session);
    for (;;) {
      auto answer = nlohmann::json::parse(read(), nullptr, false);
      if (!answer.is_object() || answer.value("id", -1) != id) continue;
      if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
      return answer["result"];
    }
  }
};

}  // namespace

std::chrono::duration<double, std::milli> bare_goto_to_request(const std::string& ws_url, const std::string& url,
                                                               const std::string& part) {
  Bare bare;
  const platform::UrlParts parts = platform::split_url(ws_url);
  const std::string host = platform::url_host(parts);
  const std::string port = std::to_string(platform::url_port(parts).value_or(80));
  tcp::resolver resolver(bare.ioc);
  net::connect(bare.ws.next_layer(), resolver.resolve(host, port));
  bare.ws.next_layer().set_option(tcp::no_delay(true));
  bare.ws.handshake(parts.netloc, parts.path.empty() ? "/" : parts.path);
  bare.ws.text(true);

  const std::string target = bare.call(1, "Target.createTarget", {{"url", "about:blank"}}).at("targetId");
  const std::string session = bare.call(2, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}}).at("sessionId");
  bare.call(3, "Network.enable", nlohmann::json::object(), session);
  bare.call(4, "Runtime.evaluate", {{"expression", "0"}}, session);  // the tab is up and running, as in the client's runs
  const auto start = Clock::now();
  bare.send(5, "Page.navigate", {{"url", url}}, session);
  const auto deadline = start + std::chrono::seconds(30);
  for (;;) {
    const std::string text = bare.read();
    const auto at = Clock::now();
    if (text.find("\"Network.requestWillBeSent\"") != std::string::npos && text.find(part) != std::string::npos) {
      bare.call(6, "Target.closeTarget", {{"targetId", target}});
      return at - start;
    }
    if (at > deadline) throw std::runtime_error("no request event for " + part);
  }
}
