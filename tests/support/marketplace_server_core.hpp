#pragma once
// Inside the imitation marketplace (marketplace_server.cpp and its platform
// parts): the shared server state and one connection's HTTP session.

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/marketplace_pages.hpp"
#include "support/marketplace_server.hpp"

namespace vorlane_test::marketplace_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct ServerCore {
  MarketplaceServer::Options options;
  // The TLS side's state (see start_tls), kept until every session is gone.
  std::shared_ptr<void> tls_state;
  asio::io_context ioc;  // after tls_state: destroyed first, with every pending session
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  int port = 0;         // where this process accepts connections
  int public_port = 0;  // where clients connect: `port`, or the TLS front's

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<ReceivedRequest> received;
  std::vector<std::pair<std::string, Handler>> handlers;

  void record(const ReceivedRequest& request) {
    {
      std::lock_guard lock(mu);
      received.push_back(request);
    }
    arrived.notify_all();
  }

  Response respond(const ReceivedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if (it->first == request.path) {
          handler = it->second;
          break;
        }
      }
    }
    try {
      if (handler) return handler(request);
      if (options.builtin_pages) {
        if (auto page = builtin_page(request)) return *page;
      }
      Response r;
      r.status = 404;
      r.content_type = "text/plain; charset=utf-8";
      r.body = "not found";
      return r;
    } catch (const std::exception& e) {
      Response r;
      r.status = 500;
      r.content_type = "text/plain; charset=utf-8";
      r.body = std::string("handler failed: ") + e.what();
      return r;
    }
  }

  void accept();
};

// One connection: reads requests one after another (keep-alive), records each,
// and answers it, after a timer when the answer is delayed. Every wait is
// asynchronous, so a slow or unanswered request holds up only its own connection.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(ServerCore& server, Stream stream, bool tls)
      : server_(server), stream_(std::move(stream)), timer_(stream_.get_executor()), tls_(tls) {}

  // Reads the first request; a TLS stream's handshake is done by then.
  void start() { read(); }
  Stream& stream() { return stream_; }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(256 * 1024 * 1024);
    parser_->header_limit(1024 * 1024);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->on_request();
                     });
  }

  void on_request() {
    auto& req = parser_->get();
    ReceivedRequest rr;
    rr.method = std::string(req.method_string());
    rr.target = std::string(req.target());
    rr.path = rr.target.substr(0, rr.target.find('?'));
    rr.tls = tls_;
    for (const auto& field : req) {
      std::string name = lower(std::string(field.name_string()));
      auto [it, inserted] = rr.headers.emplace(name, std::string(field.value()));
      if (!inserted) it->second += (name == "cookie" ? "; " : ", ") + std::string(field.value());
    }
    if (auto it = rr.headers.find("host"); it != rr.headers.end()) rr.host = lower(it->second);
    rr.body = req.body();
    keep_alive_ = req.keep_alive();
    server_.record(rr);
    Response answer = server_.respond(rr);
    if (answer.never_answer) {
      hold_open();
      return;
    }
    build(answer);
    if (answer.delay_ms > 0) {
      timer_.expires_after(std::chrono::milliseconds(answer.delay_ms));
      timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->write();
      });
    } else {
      write();
    }
  }

  void build(const Response& answer) {
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(answer.status));
    res_.set(http::field::server, "vorlane-test-marketplace");
    res_.set(http::field::content_type, answer.content_type);
    bool cache_set = false;
    for (const auto& [name, value] : answer.headers) {
      res_.insert(name, value);
      if (lower(name) == "cache-control") cache_set = true;
    }
    if (!cache_set) res_.set(http::field::cache_control, "no-store");
    res_.body() = answer.body;
    res_.keep_alive(keep_alive_);
    res_.prepare_payload();
  }

  void write() {
    http::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (self->keep_alive_) self->read();
      else self->close();
    });
  }

  // Keeps the connection (and this session) alive until the peer goes away or
  // the server stops, without ever answering.
  void hold_open() {
    stream_.async_read_some(asio::buffer(sink_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->hold_open();
    });
  }

  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  ServerCore& server_;
  Stream stream_;
  asio::steady_timer timer_;
  bool tls_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  bool keep_alive_ = true;
  char sink_[1024];
};


// The platform's TLS side. start_tls runs once before the server accepts (it
// sets tls_state and public_port); serve_tls takes each accepted connection
// of a server with Options::https.
void start_tls(ServerCore& server);
void serve_tls(ServerCore& server, tcp::socket socket);

}  // namespace vorlane_test::marketplace_detail
