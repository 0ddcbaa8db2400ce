#pragma once
// A tiny HTTP/1.1 server on loopback for tests of the HTTP client and the
// endpoint probe: it records each request's raw head and answers as the test
// says, including the ways a peer can misbehave.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform_test {

struct Reply {
  enum class Kind {
    Status,       // a complete response with `status` and `body`
    NeverAnswer,  // keep the connection open, send nothing
    CloseAtOnce,  // close the connection without a byte
    Garbage,      // send a line that is no HTTP response, then close
    Drip,         // send a status line one byte every 100 ms, never finishing
  };
  Kind kind = Kind::Status;
  int status = 200;
  std::string body = "{}";
};

// Serves one connection at a time on a thread of its own, polling (20 ms) so
// that it stops promptly; written on Asio's sockets so it runs on Windows too.
class LocalHttpServer {
 public:
  using Handler = std::function<Reply(const std::string& target, int index)>;

  explicit LocalHttpServer(Handler handler, bool ipv6 = false) : handler_(std::move(handler)) {
    using boost::asio::ip::tcp;
    boost::system::error_code ec;
    const tcp::endpoint endpoint(ipv6 ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                                      : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                                 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(64, ec);
    if (!ec) acceptor_.non_blocking(true, ec);
    if (ec) throw std::runtime_error("bind/listen on loopback failed");
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }

  static Handler always(Reply reply) {
    return [reply](const std::string&, int) { return reply; };
  }

  ~LocalHttpServer() {
    stop_ = true;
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
  using Socket = boost::asio::ip::tcp::socket;

  void loop() {
    while (!stop_) {
      boost::system::error_code ec;
      Socket socket = acceptor_.accept(ec);
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      serve(std::move(socket));
    }
  }

  bool read_head(Socket& socket, std::string& head) {
    char buffer[4096];
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until && !stop_) {
      const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
      if (ec == boost::asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (ec || n == 0) return false;
      head.append(buffer, n);
    }
    socket.non_blocking(false, ec);
    return head.find("\r\n\r\n") != std::string::npos;
  }

  void serve(Socket socket) {
    std::string head;
    if (!read_head(socket, head)) return;
    int index;
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
      index = static_cast<int>(heads_.size()) - 1;
    }
    const Reply reply = handler_(targets().back(), index);
    boost::system::error_code ec;
    switch (reply.kind) {
      case Reply::Kind::NeverAnswer:
        held_.push_back(std::move(socket));
        return;
      case Reply::Kind::CloseAtOnce:
        break;
      case Reply::Kind::Garbage:
        boost::asio::write(socket, boost::asio::buffer(std::string("hello there\r\n\r\n")), ec);
        break;
      case Reply::Kind::Drip: {
        const std::string line = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(200, 'a');
        for (char c : line) {
          if (stop_ || boost::asio::write(socket, boost::asio::buffer(&c, 1), ec) != 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        break;
      }
      case Reply::Kind::Status:
        boost::asio::write(socket,
                           boost::asio::buffer("HTTP/1.1 " + std::to_string(reply.status) +
                                               " Whatever\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                               "\r\nConnection: close\r\n\r\n" + reply.body),
                           ec);
        break;
    }
    socket.close(ec);
  }

  Handler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Socket> held_;  // after acceptor_: closed first
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

// A loopback port that refuses connections: bound once, then released.
inline int refused_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor bound(ioc, {boost::asio::ip::address_v4::loopback(), 0});
  return bound.local_endpoint().port();
}

}  // namespace platform_test
