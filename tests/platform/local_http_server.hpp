#pragma once
// A tiny HTTP/1.1 server on loopback for tests of the HTTP client and the
// endpoint probe: it records each request's raw head and answers as the test
// says, including the ways a peer can misbehave.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace platform_test {

// Sockets of the server stay out of the processes a test starts (a child
// holding one would keep a connection open past the server's close).
template <class Socket>
void keep_from_children([[maybe_unused]] Socket& socket) {
#ifndef _WIN32
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
}

struct Reply {
  enum class Kind {
    Status,       // a complete response with `status` and `body`
    NeverAnswer,  // keep the connection open, send nothing
    CloseAtOnce,  // close the connection without a byte
    Garbage,      // send a line that is no HTTP response, then close
    Drip,         // send a status line one byte every 100 ms, never finishing
    SlowBody,     // the head at once, then `body` one byte every 100 ms
  };
  Kind kind = Kind::Status;
  int status = 200;
  std::string body = "{}";
};

// Boost.Asio, so that one server serves the tests of every platform. One
// connection at a time, as a test makes them: accepted, its head read, answered.
class LocalHttpServer {
 public:
  using Handler = std::function<Reply(const std::string& target, int index)>;

  explicit LocalHttpServer(Handler handler, bool ipv6 = false) : handler_(std::move(handler)) {
    namespace ip = boost::asio::ip;
    const tcp::endpoint at(ipv6 ? ip::address(ip::address_v6::loopback()) : ip::address(ip::address_v4::loopback()), 0);
    boost::system::error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec) keep_from_children(acceptor_);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(64, ec);
    if (ec) throw std::runtime_error("bind/listen on loopback failed");
    port_ = acceptor_.local_endpoint().port();
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
  }

  // Every status the same.
  static Handler always(Reply reply) {
    return [reply](const std::string&, int) { return reply; };
  }

  ~LocalHttpServer() {
    io_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string base(const std::string& host = "127.0.0.1") const { return "http://" + host + ":" + std::to_string(port_); }

  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  // Request targets ("/json/version"), in arrival order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& head : heads()) {
      const auto first = head.find(' ');
      const auto second = head.find(' ', first + 1);
      out.push_back(head.substr(first + 1, second - first - 1));
    }
    return out;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  void accept_next() {
    acceptor_.async_accept(peer_, [this](error_code ec) {
      if (ec) return;
      keep_from_children(peer_);
      head_.clear();
      // A head that has not ended within 5 s is given up on.
      timer_.expires_after(std::chrono::seconds(5));
      timer_.async_wait([this](error_code ec) {
        if (!ec) peer_.close(ec);  // the read below then ends
      });
      read_head();
    });
  }

  void read_head() {
    peer_.async_read_some(boost::asio::buffer(buffer_), [this](error_code ec, std::size_t n) {
      if (ec) return finish();  // the peer went away first, or the time is up
      head_.append(buffer_.data(), n);
      if (head_.find("\r\n\r\n") == std::string::npos) return read_head();
      timer_.cancel();
      answer();
    });
  }

  void answer() {
    int index;
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head_);
      index = static_cast<int>(heads_.size()) - 1;
    }
    const Reply reply = handler_(targets().back(), index);
    switch (reply.kind) {
      case Reply::Kind::NeverAnswer:
        held_.push_back(std::make_unique<tcp::socket>(std::move(peer_)));
        peer_ = tcp::socket(io_);
        return accept_next();
      case Reply::Kind::CloseAtOnce:
        return finish();
      case Reply::Kind::Garbage:
        return send_then_finish("hello there\r\n\r\n");
      case Reply::Kind::Drip:
        out_ = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(200, 'a');
        return drip(0);
      case Reply::Kind::SlowBody: {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        out_ = head + reply.body;
        return boost::asio::async_write(peer_, boost::asio::buffer(out_.data(), head.size()),
                                        [this, at = head.size()](error_code ec, std::size_t) {
                                          if (ec) return finish();
                                          drip(at);
                                        });
      }
      case Reply::Kind::Status:
        return send_then_finish("HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\nContent-Length: " +
                                std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
    }
  }

  void send_then_finish(std::string data) {
    out_ = std::move(data);
    boost::asio::async_write(peer_, boost::asio::buffer(out_), [this](error_code, std::size_t) { finish(); });
  }

  // One byte every 100 ms, never finishing the head.
  void drip(std::size_t at) {
    if (at == out_.size()) return finish();
    boost::asio::async_write(peer_, boost::asio::buffer(&out_[at], 1), [this, at](error_code ec, std::size_t) {
      if (ec) return finish();
      timer_.expires_after(std::chrono::milliseconds(100));
      timer_.async_wait([this, at](error_code ec) {
        if (ec) return finish();
        drip(at + 1);
      });
    });
  }

  void finish() {
    error_code ignored;
    timer_.cancel();
    peer_.close(ignored);
    accept_next();
  }

  Handler handler_;
  boost::asio::io_context io_;  // before what uses it, so it is gone last
  tcp::acceptor acceptor_{io_};
  tcp::socket peer_{io_};
  boost::asio::steady_timer timer_{io_};
  std::array<char, 4096> buffer_{};
  std::string head_, out_;
  std::vector<std::unique_ptr<tcp::socket>> held_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

// A loopback port that refuses connections: bound once, then released.
inline int refused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor bound(io, {boost::asio::ip::address_v4::loopback(), 0});
  return bound.local_endpoint().port();
}

}  // namespace platform_test
