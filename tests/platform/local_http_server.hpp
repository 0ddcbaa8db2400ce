#pragma once
// A tiny HTTP/1.1 server on loopback for tests of the HTTP client and the
// endpoint probe: it records each request's raw head and answers as the test
// says, including the ways a peer can misbehave.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

class LocalHttpServer {
 public:
  using Handler = std::function<Reply(const std::string& target, int index)>;

  explicit LocalHttpServer(Handler handler, bool ipv6 = false) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0 || ::listen(listen_fd_, 64) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("bind/listen on loopback failed");
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    thread_ = std::thread([this] { loop(); });
  }

  // Every status the same.
  static Handler always(Reply reply) {
    return [reply](const std::string&, int) { return reply; };
  }

  ~LocalHttpServer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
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
  void loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serve(fd);
    }
  }

  // Reads up to the end of the head; false when the peer went away first.
  bool read_head(int fd, std::string& head) {
    char buffer[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return head.find("\r\n\r\n") != std::string::npos;
  }

  void serve(int fd) {
    std::string head;
    if (!read_head(fd, head)) {
      ::close(fd);
      return;
    }
    int index;
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
      index = static_cast<int>(heads_.size()) - 1;
    }
    const Reply reply = handler_(targets().back(), index);
    switch (reply.kind) {
      case Reply::Kind::NeverAnswer:
        held_.push_back(fd);
        return;
      case Reply::Kind::CloseAtOnce:
        break;
      case Reply::Kind::Garbage:
        send_all(fd, "hello there\r\n\r\n");
        break;
      case Reply::Kind::Drip: {
        const std::string line = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(200, 'a');
        for (char c : line) {
          if (stop_ || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        break;
      }
      case Reply::Kind::Status:
        send_all(fd, "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\nContent-Length: " +
                         std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
        break;
    }
    ::close(fd);
  }

  static void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

// A loopback port that refuses connections: bound once, then released.
inline int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace platform_test
