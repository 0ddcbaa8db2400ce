#include "automation/cdp/connection.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace boost::beast {

// The WebSocket closes its transport through these; the buffering layer has
// nothing of its own to tear down.
template <class Next, class Buffer>
void teardown(role_type role, buffered_read_stream<Next, Buffer>& stream, error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Buffer, class Handler>
void async_teardown(role_type role, buffered_read_stream<Next, Buffer>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace boost::beast

namespace automation::cdp {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
// The WebSocket layer reads at most one small frame-sized chunk per call; a
// buffer underneath takes whatever the socket holds in one read, which cuts
// the system calls per message when the browser sends a burst.
using Transport = beast::buffered_read_stream<beast::tcp_stream, beast::flat_buffer>;
constexpr std::size_t kReadChunk = std::size_t{1} << 18;

struct WsUrl {
  std::string host, port, target;
};

WsUrl parse_ws_url(const std::string& url) {
  const std::string scheme = "ws://";
  if (url.rfind(scheme, 0) != 0) throw std::runtime_error("not a ws:// URL: " + url);
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  WsUrl out;
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = authority.rfind(':');
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    out.host = authority.substr(1, close - 1);
    out.port = close + 1 < authority.size() && authority[close + 1] == ':' ? authority.substr(close + 2) : "80";
  } else if (colon != std::string::npos) {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  } else {
    out.host = authority;
    out.port = "80";
  }
  if (out.host.empty() || out.port.empty()) throw std::runtime_error("bad ws:// URL: " + url);
  return out;
}

class BeastConnection final : public Connection {
 public:
  BeastConnection(MessageHandler on_message, CloseHandler on_close, const Options& options)
      : ws_(net::make_strand(ioc_)),
        work_(net::make_work_guard(ioc_)),
        on_message_(std::move(on_message)),
        on_close_(std::move(on_close)),
        options_(options) {
    ws_.next_layer().capacity(kReadChunk);
    ws_.next_layer().buffer().reserve(kReadChunk);
  }

  ~BeastConnection() override { close(); }

  void open(const std::string& url) {
    WsUrl parts = parse_ws_url(url);
    io_thread_ = std::thread([this] { ioc_.run(); });
    std::promise<std::string> opened;
    auto result = opened.get_future();
    net::post(ws_.get_executor(), [this, parts, &opened] { start_open(parts, opened); });
    if (result.wait_for(options_.open_timeout) != std::future_status::ready) {
      net::post(ws_.get_executor(), [this] { beast::get_lowest_layer(ws_).cancel(); });
      std::string error = result.get();  // the cancelled chain always answers
      shutdown_thread();
      throw std::runtime_error("WebSocket connect to " + url + " timed out" + (error.empty() ? "" : ": " + error));
    }
    std::string error = result.get();
    if (!error.empty()) {
      shutdown_thread();
      throw std::runtime_error("WebSocket connect to " + url + " failed: " + error);
    }
  }

  void send(std::string message) override {
    net::post(ws_.get_executor(), [this, m = std::move(message)]() mutable {
      if (gone_) return;
      outbox_.push_back(std::move(m));
      if (outbox_.size() == 1) write_next();
    });
  }

  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    auto timer = std::make_shared<net::steady_timer>(ws_.get_executor(), delay);
    timer->async_wait([timer, task = std::move(task)](beast::error_code ec) {
      if (!ec) task();
    });
  }

  void close() override {
    if (closed_.exchange(true)) return;
    if (!io_thread_.joinable()) return;
    std::promise<void> done;
    auto finished = done.get_future();
    net::post(ws_.get_executor(), [this, &done] {
      closing_ = true;
      if (gone_ || !opened_) {
        done.set_value();
        return;
      }
      close_done_ = &done;
      if (outbox_.empty()) start_close();  // else write_next closes after the last write
    });
    // A peer that never answers the close frame must not hold us.
    if (finished.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      net::post(ws_.get_executor(), [this] {
        beast::get_lowest_layer(ws_).close();
      });
      finished.wait_for(std::chrono::seconds(2));
    }
    shutdown_thread();
  }

 private:
  void shutdown_thread() {
    work_.reset();
    net::post(ws_.get_executor(), [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
    ioc_.stop();
    if (io_thread_.joinable()) io_thread_.join();
  }

  void start_open(const WsUrl& parts, std::promise<std::string>& opened) {
    auto resolver = std::make_shared<tcp::resolver>(ws_.get_executor());
    resolver->async_resolve(parts.host, parts.port, [this, resolver, parts, &opened](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return opened.set_value("resolve: " + ec.message());
      beast::get_lowest_layer(ws_).async_connect(results, [this, parts, &opened](beast::error_code ec, const tcp::endpoint& ep) {
        if (ec) return opened.set_value("connect: " + ec.message());
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
        ws_.auto_fragment(false);
        ws_.read_message_max(options_.read_message_max);
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
          req.set(beast::http::field::user_agent, "vorlane-cdp");
        }));
        std::string host = parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
        host += ":" + std::to_string(ep.port());
        ws_.async_handshake(host, parts.target, [this, &opened](beast::error_code ec) {
          if (ec) return opened.set_value("handshake: " + ec.message());
          opened_ = true;
          ws_.text(true);
          opened.set_value({});
          read_next();
        });
      });
    });
  }

  void read_next() {
    ws_.async_read(inbox_, [this](beast::error_code ec, std::size_t) {
      if (ec) return lost(ec.message());
      if (ws_.got_text()) {
        std::string message = beast::buffers_to_string(inbox_.data());
        inbox_.consume(inbox_.size());
        if (on_message_) on_message_(std::move(message));
      } else {
        inbox_.consume(inbox_.size());  // CDP speaks text only
      }
      read_next();
    });
  }

  void write_next() {
    ws_.async_write(net::buffer(outbox_.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) {
        outbox_.clear();
        return lost(ec.message());
      }
      outbox_.pop_front();
      if (!outbox_.empty())
        write_next();
      else if (closing_ && close_done_)
        start_close();
    });
  }

  void start_close() {
    ws_.async_close(websocket::close_code::normal, [this](beast::error_code) {
      gone_ = true;
      if (close_done_) std::exchange(close_done_, nullptr)->set_value();
    });
  }

  // The socket failed or the peer closed it.
  void lost(const std::string& reason) {
    if (gone_) return;
    gone_ = true;
    outbox_.clear();
    if (close_done_) std::exchange(close_done_, nullptr)->set_value();
    if (!closing_ && on_close_) on_close_(reason);
  }

  net::io_context ioc_;
  websocket::stream<Transport> ws_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  MessageHandler on_message_;
  CloseHandler on_close_;
  Options options_;
  std::thread io_thread_;
  beast::flat_buffer inbox_;
  std::deque<std::string> outbox_;
  std::atomic<bool> closed_{false};
  // Touched on the I/O thread only.
  bool opened_ = false;
  bool gone_ = false;
  bool closing_ = false;
  std::promise<void>* close_done_ = nullptr;
};

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::string& ws_url, MessageHandler on_message, CloseHandler on_close,
                                             const Options& options) {
  auto conn = std::make_unique<BeastConnection>(std::move(on_message), std::move(on_close), options);
  conn->open(ws_url);
  return conn;
}

}  // namespace automation::cdp
