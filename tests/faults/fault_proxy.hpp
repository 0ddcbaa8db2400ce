#pragma once
// A TCP proxy on loopback between the service and a browser's DevTools port,
// for fault injection. Plain HTTP (the /json/version probe) passes through
// untouched; after a WebSocket upgrade it cuts the byte stream into frames
// and asks the test about each one: forward it, swallow it, or forward half
// of it and drop both sockets (the socket lost in the middle of a message).
//
// Chromium builds webSocketDebuggerUrl from the request's Host header, so a
// client that probes through the proxy also connects through it.
//
// Hooks run on the proxy's threads; a hook may kill the browser (by PID).
// A request hook may rewrite the head it is given (a path, a header): the
// browser gets it as rewritten. An upgrade the browser refuses passes as it
// came, body and all.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorlane_fault {

// Rewrite: send the payload as the hook left it, in one text frame (towards
// the client only: frames to the browser would need masking).
enum class Verdict { Forward, Swallow, CutMidFrame, Rewrite };

enum class Direction { ToBrowser, ToClient };

class FaultProxy {
 public:
  // `payload` is one frame's payload, unmasked. Called for every frame after the upgrade.
  using FrameHook = std::function<Verdict(Direction, std::string& payload)>;
  // Called with the head of every HTTP request the client opens; the upgrade included.
  using RequestHook = std::function<void(std::string& head)>;

  explicit FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("proxy: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("proxy: bind/listen on loopback failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~FaultProxy() {
    stop_ = true;
    accept_thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
  }

  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  void on_frame(FrameHook hook) {
    std::lock_guard lock(mu_);
    frame_hook_ = std::move(hook);
  }
  void on_request(RequestHook hook) {
    std::lock_guard lock(mu_);
    request_hook_ = std::move(hook);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Wall time of the last byte the client sent towards the browser.
  std::chrono::steady_clock::time_point last_client_byte() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_client_byte_.load()));
  }
  int cuts() const { return cuts_.load(); }

 private:
  struct Link {
    int client = -1;
    int upstream = -1;
    std::atomic<bool> dead{false};
    ~Link() {
      if (client >= 0) ::close(client);
      if (upstream >= 0) ::close(upstream);
    }
    void kill() {
      dead = true;
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(upstream, SHUT_RDWR);
    }
  };

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto link = std::make_shared<Link>();
      link->client = fd;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, link] { serve(link); });
    }
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads what is there within 20 ms; false when the peer is gone or the link was cut.
  bool read_some(Link& link, int fd, std::string& into) {
    for (;;) {
      if (stop_ || link.dead) return false;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 20);
      if (r == 0) continue;
      if (r < 0) return false;
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      if (fd == link.client)
        last_client_byte_ = std::chrono::steady_clock::now().time_since_epoch().count();
      into.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  }

  void serve(std::shared_ptr<Link> link) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos)
      if (!read_some(*link, link->client, head)) return;
    RequestHook request_hook;
    {
      std::lock_guard lock(mu_);
      request_hook = request_hook_;
    }
    if (request_hook) request_hook(head);
    if (stop_ || link->dead) return;

    link->upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
    if (link->upstream < 0 || ::connect(link->upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;

    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool websocket = lower.find("upgrade: websocket") != std::string::npos;
    // The client's head goes on as it came; the browser answers with 101 and then frames.
    if (!send_all(link->upstream, head.data(), head.size())) return;

    std::thread back([this, link, websocket] { pump(*link, link->upstream, link->client, Direction::ToClient, websocket); });
    pump(*link, link->client, link->upstream, Direction::ToBrowser, websocket);
    back.join();
  }

  // One direction. Before the upgrade completes (and always for plain HTTP)
  // bytes pass as they come; after it, whole frames are judged one by one.
  void pump(Link& link, int from, int to, Direction direction, bool websocket) {
    std::string buffer;
    bool framing = false;
    if (websocket && direction == Direction::ToBrowser) framing = true;  // the head went ahead already
    for (;;) {
      if (!read_some(link, from, buffer)) break;
      if (!framing) {
        if (websocket && direction == Direction::ToClient) {
          const auto end = buffer.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          // Frames follow only a 101; any other answer is plain HTTP to the end.
          websocket = buffer.compare(0, 13, "HTTP/1.1 101 ") == 0;
          if (!send_all(to, buffer.data(), end + 4)) break;
          buffer.erase(0, end + 4);
          framing = websocket;
          if (!framing) {
            if (!send_all(to, buffer.data(), buffer.size())) break;
            buffer.clear();
            continue;
          }
        } else {
          if (!send_all(to, buffer.data(), buffer.size())) break;
          buffer.clear();
          continue;
        }
      }
      if (!judge_frames(link, to, direction, buffer)) break;
    }
    link.kill();
  }

  // Sends every complete frame in `buffer` as the hook says; false once the link is cut.
  bool judge_frames(Link& link, int to, Direction direction, std::string& buffer) {
    for (;;) {
      if (buffer.size() < 2) return true;
      const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
      const bool masked = (b[1] & 0x80) != 0;
      std::uint64_t length = b[1] & 0x7F;
      std::size_t header = 2;
      if (length == 126) {
        if (buffer.size() < 4) return true;
        length = (std::uint64_t{b[2]} << 8) | b[3];
        header = 4;
      } else if (length == 127) {
        if (buffer.size() < 10) return true;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
        header = 10;
      }
      const std::size_t mask_at = header;
      if (masked) header += 4;
      if (buffer.size() < header + length) return true;
      std::string payload = buffer.substr(header, length);
      if (masked)
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ b[mask_at + i % 4]);

      FrameHook hook;
      {
        std::lock_guard lock(mu_);
        hook = frame_hook_;
      }
      const Verdict verdict = hook ? hook(direction, payload) : Verdict::Forward;
      const std::size_t frame_size = header + length;
      if (verdict == Verdict::CutMidFrame) {
        ++cuts_;
        send_all(to, buffer.data(), header + length / 2);
        link.kill();
        return false;
      }
      if (verdict == Verdict::Rewrite && direction == Direction::ToClient) {
        const std::string frame = text_frame(payload);
        if (!send_all(to, frame.data(), frame.size())) return false;
      }
      if (verdict == Verdict::Forward && !send_all(to, buffer.data(), frame_size)) return false;
      buffer.erase(0, frame_size);
    }
  }

  // An unmasked, unfragmented text frame (server to client).
  static std::string text_frame(const std::string& payload) {
    std::string frame(1, static_cast<char>(0x81));
    const std::uint64_t n = payload.size();
    if (n < 126) {
      frame += static_cast<char>(n);
    } else if (n < 65536) {
      frame += static_cast<char>(126);
      frame += static_cast<char>(n >> 8);
      frame += static_cast<char>(n & 0xFF);
    } else {
      frame += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    return frame + payload;
  }

  int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> last_client_byte_{0};
  std::atomic<int> cuts_{0};
  std::mutex mu_;
  FrameHook frame_hook_;
  RequestHook request_hook_;
  std::thread accept_thread_;
  std::vector<std::thread> workers_;
};

// Accepts connections and never reads or answers: a hung endpoint.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("silent listener: bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          std::lock_guard lock(mu_);
          held_.push_back(c);
        }
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::size_t accepted() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace vorlane_fault
