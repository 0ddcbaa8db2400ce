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

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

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

#include "support/socket_wait.hpp"

namespace vorlane_fault {

using Tcp = boost::asio::ip::tcp;

// A listening socket on 127.0.0.1, a port the system picks.
inline void listen_on_loopback(Tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  const Tcp::endpoint at(boost::asio::ip::address_v4::loopback(), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) vorlane_test::keep_from_children(acceptor);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(64, ec);
  if (ec) throw std::runtime_error("bind/listen on loopback failed");
}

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
    listen_on_loopback(listener_);
    port_ = listener_.local_endpoint().port();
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
    explicit Link(Tcp::socket accepted) : client(std::move(accepted)), upstream(client.get_executor()) {}
    Tcp::socket client;
    Tcp::socket upstream;
    std::atomic<bool> dead{false};
    void kill() {
      dead = true;
      boost::system::error_code ignored;
      client.shutdown(Tcp::socket::shutdown_both, ignored);
      upstream.shutdown(Tcp::socket::shutdown_both, ignored);
    }
  };

  void accept_loop() {
    while (!stop_) {
      if (vorlane_test::wait_readable(listener_, std::chrono::milliseconds(20)) <= 0) continue;
      boost::system::error_code ec;
      Tcp::socket accepted(io_);
      listener_.accept(accepted, ec);
      if (ec) continue;
      vorlane_test::keep_from_children(accepted);
      auto link = std::make_shared<Link>(std::move(accepted));
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, link] { serve(link); });
    }
  }

  static bool send_all(Tcp::socket& to, const char* data, std::size_t size) {
    boost::system::error_code ec;
    boost::asio::write(to, boost::asio::buffer(data, size), ec);
    return !ec;
  }

  // Reads what is there within 20 ms; false when the peer is gone or the link was cut.
  bool read_some(Link& link, Tcp::socket& from, std::string& into) {
    for (;;) {
      if (stop_ || link.dead) return false;
      const int r = vorlane_test::wait_readable(from, std::chrono::milliseconds(20));
      if (r == 0) continue;
      if (r < 0) return false;
      char buffer[65536];
      boost::system::error_code ec;
      const std::size_t n = from.read_some(boost::asio::buffer(buffer), ec);
      if (ec || n == 0) return false;
      if (&from == &link.client)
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

    boost::system::error_code ec;
    link->upstream.open(Tcp::v4(), ec);
    if (ec) return;
    vorlane_test::keep_from_children(link->upstream);
    link->upstream.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(upstream_port_)}, ec);
    if (ec) return;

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
  void pump(Link& link, Tcp::socket& from, Tcp::socket& to, Direction direction, bool websocket) {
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
  bool judge_frames(Link& link, Tcp::socket& to, Direction direction, std::string& buffer) {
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
  boost::asio::io_context io_;  // only for making sockets: every call on them blocks
  Tcp::acceptor listener_{io_};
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
    listen_on_loopback(listener_);
    port_ = listener_.local_endpoint().port();
    thread_ = std::thread([this] {
      while (!stop_) {
        if (vorlane_test::wait_readable(listener_, std::chrono::milliseconds(20)) <= 0) continue;
        boost::system::error_code ec;
        Tcp::socket c(io_);
        listener_.accept(c, ec);
        if (!ec) {
          vorlane_test::keep_from_children(c);
          std::lock_guard lock(mu_);
          held_.push_back(std::move(c));
        }
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::size_t accepted() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  boost::asio::io_context io_;
  Tcp::acceptor listener_{io_};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Tcp::socket> held_;
  std::thread thread_;
};

}  // namespace vorlane_fault
