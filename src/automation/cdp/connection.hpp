#pragma once
// One WebSocket to the browser (Boost.Beast) with its own I/O thread. Messages
// go out as single text frames, in the order send() was called, from any
// thread; incoming text messages reach the message handler on the I/O thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "automation/endpoint.hpp"

namespace automation::cdp {

class Connection {
 public:
  struct Options {
    // Bounds TCP connect plus WebSocket handshake.
    std::chrono::milliseconds open_timeout{10000};
    // Largest incoming message, counting every frame of a fragmented one. CDP
    // answers (cookies, big post bodies) can be large; a message over this
    // fails the connection instead of growing without end.
    std::size_t read_message_max = std::size_t{256} << 20;
    // Under a dense stream of messages (at least `dense_messages` of them within
    // `read_pause`) the socket is read at most once per `read_pause`, so one
    // wake-up takes many messages: a busy page's events may come that much
    // later, an ordinary page load is below the threshold, and right after a
    // send the socket is read at once. A zero pause reads at once always.
    std::chrono::microseconds read_pause{8000};
    std::size_t dense_messages = 16;
  };
  // Runs on the I/O thread for each complete text message (valid until it
  // returns). Binary frames are skipped.
  using MessageHandler = std::function<void(std::string_view message)>;
  // Runs once on the I/O thread when the socket is gone for any reason but close().
  using CloseHandler = std::function<void(const std::string& reason)>;
  // Runs on the I/O thread when every message read so far has been handled
  // and the next one must come from the socket: the end of a burst.
  using IdleHandler = std::function<void()>;

  // Connects to a WebSocket endpoint (CdpEndpoint::websocket); throws
  // std::runtime_error when that fails.
  static std::unique_ptr<Connection> open(const CdpEndpoint& socket_endpoint, MessageHandler on_message,
                                          CloseHandler on_close, IdleHandler on_idle, const Options& options);
  static std::unique_ptr<Connection> open(const CdpEndpoint& socket_endpoint, MessageHandler on_message,
                                          CloseHandler on_close) {
    return open(socket_endpoint, std::move(on_message), std::move(on_close), nullptr, Options{});
  }

  virtual ~Connection() = default;
  // Queues one message; ignored once the socket is gone.
  virtual void send(std::string message) = 0;
  // Runs `task` on the I/O thread after `delay` (housekeeping timers).
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Sends the queued messages, closes the socket and joins the I/O thread.
  // Must not be called from the I/O thread. Idempotent.
  virtual void close() = 0;
};

}  // namespace automation::cdp
