#pragma once
// A scripted stand-in for a browser's DevTools socket, for what a real browser
// will not do on demand: malformed JSON, binary frames, unknown ids, an abrupt
// close, huge messages, a message that never ends, commands that are never answered.
//
// It serves connections on 127.0.0.1 from one thread of its own. An HTTP GET
// that is no WebSocket upgrade gets the configured status and body. Every
// WebSocket text message is recorded and passed to the script; with no script
// (or when the script returns false) the command gets the default answer: the
// scripted result for its method, else {}.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace vorlane_test {

class FakeCdpServer {
 public:
  using json = nlohmann::json;
  // Runs on the server thread for each command; true when it dealt with it (answered or not).
  using Script = std::function<bool(FakeCdpServer&, const json& command)>;

  FakeCdpServer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept_next();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakeCdpServer() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/devtools/browser/fake"; }
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  void set_script(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  void set_http(int status, std::string body) {
    std::lock_guard lock(mu_);
    http_status_ = status;
    http_body_ = std::move(body);
  }

  // Any thread: queued in order on the current connection.
  void send_text(const std::string& text) { queue_write(text, true); }
  void send_json(const json& message) { send_text(message.dump()); }
  void send_binary(const std::string& bytes) { queue_write(bytes, false); }
  // Starts a text message and never finishes it: continuation frames of
  // `frame_size` bytes, none final, until `up_to` bytes went out or the socket fails.
  void send_endless_message(std::size_t frame_size, std::size_t up_to) {
    boost::asio::post(ioc_, [this, frame_size, up_to] {
      if (!conn_) return;
      endless_frame_ = std::string(frame_size, 'x');
      endless_left_ = up_to;
      conn_->ws->text(true);
      write_endless(conn_);
    });
  }
  // Payload bytes of the endless message written so far.
  std::size_t endless_sent() const { return endless_sent_.load(); }
  void answer(const json& command, json result) {
    json reply = {{"id", command.at("id")}, {"result", std::move(result)}};
    if (command.contains("sessionId")) reply["sessionId"] = command["sessionId"];
    send_json(reply);
  }
  // Drops the TCP connection without a WebSocket close (after what is queued before it).
  void drop() {
    boost::asio::post(ioc_, [this] {
      if (!conn_) return;
      conn_->drop_after_writes = true;
      if (conn_->outbox.empty()) close_now();
    });
  }

  std::vector<json> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until a command with that method (and session, when given; "" for none) has come.
  std::optional<json> wait_for(const std::string& method, std::optional<std::string> session = std::nullopt,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& m : received_)
        if (m.value("method", "") == method && (!session || m.value("sessionId", "") == *session)) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  bool saw_origin_header() const {
    std::lock_guard lock(mu_);
    return saw_origin_;
  }
  // The targets of the WebSocket upgrades received, in order.
  std::vector<std::string> upgrade_targets() const {
    std::lock_guard lock(mu_);
    return upgrade_targets_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using Ws = boost::beast::websocket::stream<tcp::socket>;
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::unique_ptr<Ws> ws;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> request;
    boost::beast::http::response<boost::beast::http::string_body> response;
    std::deque<std::pair<std::string, bool>> outbox;  // text, is_text
    bool drop_after_writes = false;
  };

  void accept_next() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto conn = std::make_shared<Conn>(std::move(socket));
      boost::beast::http::async_read(conn->socket, conn->buffer, conn->request,
                                     [this, conn](boost::system::error_code ec, std::size_t) { on_request(conn, ec); });
    });
  }

  void on_request(const std::shared_ptr<Conn>& conn, boost::system::error_code ec) {
    namespace http = boost::beast::http;
    if (ec) return accept_next();
    if (!boost::beast::websocket::is_upgrade(conn->request)) {
      {
        std::lock_guard lock(mu_);
        conn->response.result(http_status_);
        conn->response.body() = http_body_;
      }
      conn->response.keep_alive(false);
      conn->response.prepare_payload();
      http::async_write(conn->socket, conn->response, [this, conn](boost::system::error_code, std::size_t) {
        boost::system::error_code ignored;
        conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
        accept_next();
      });
      return;
    }
    {
      std::lock_guard lock(mu_);
      saw_origin_ = conn->request.count(http::field::origin) > 0;
      upgrade_targets_.emplace_back(conn->request.target());
    }
    conn->ws = std::make_unique<Ws>(std::move(conn->socket));
    conn->ws->read_message_max(std::size_t{1} << 30);
    conn->ws->async_accept(conn->request, [this, conn](boost::system::error_code ec) {
      if (ec) return accept_next();
      conn_ = conn;
      conn->buffer.consume(conn->buffer.size());
      read_next(conn);
    });
  }

  void read_next(const std::shared_ptr<Conn>& conn) {
    conn->ws->async_read(conn->buffer, [this, conn](boost::system::error_code ec, std::size_t) {
      if (ec) {
        if (conn_ == conn) conn_.reset();
        return accept_next();
      }
      std::string text = boost::beast::buffers_to_string(conn->buffer.data());
      conn->buffer.consume(conn->buffer.size());
      on_command(json::parse(text, nullptr, false));
      read_next(conn);
    });
  }

  void on_command(const json& command) {
    Script script;
    {
      std::lock_guard lock(mu_);
      received_.push_back(command);
      script = script_;
    }
    cv_.notify_all();
    if (script && script(*this, command)) return;
    answer(command, json::object());
  }

  void queue_write(std::string bytes, bool text) {
    boost::asio::post(ioc_, [this, bytes = std::move(bytes), text]() mutable {
      if (!conn_ || conn_->drop_after_writes) return;
      conn_->outbox.emplace_back(std::move(bytes), text);
      if (conn_->outbox.size() == 1) write_next(conn_);
    });
  }

  void write_next(const std::shared_ptr<Conn>& conn) {
    conn->ws->text(conn->outbox.front().second);
    conn->ws->async_write(boost::asio::buffer(conn->outbox.front().first), [this, conn](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      conn->outbox.pop_front();
      if (!conn->outbox.empty()) return write_next(conn);
      if (conn->drop_after_writes && conn_ == conn) close_now();
    });
  }

  void write_endless(const std::shared_ptr<Conn>& conn) {
    const std::size_t n = std::min(endless_frame_.size(), endless_left_);
    if (n == 0) return;
    conn->ws->async_write_some(false, boost::asio::buffer(endless_frame_.data(), n),
                               [this, conn, n](boost::system::error_code ec, std::size_t) {
                                 if (ec) return;
                                 endless_sent_ += n;
                                 endless_left_ -= n;
                                 write_endless(conn);
                               });
  }

  void close_now() {
    boost::system::error_code ignored;
    conn_->ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    conn_->ws->next_layer().close(ignored);
    conn_.reset();
  }

  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::shared_ptr<Conn> conn_;  // server thread only
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Script script_;
  int http_status_ = 404;
  std::string http_body_ = "not found";
  bool saw_origin_ = false;
  std::vector<json> received_;
  std::vector<std::string> upgrade_targets_;
  std::string endless_frame_;  // server thread only
  std::size_t endless_left_ = 0;
  std::atomic<std::size_t> endless_sent_{0};
};

}  // namespace vorlane_test
