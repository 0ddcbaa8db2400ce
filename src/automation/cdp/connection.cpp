#include "automation/cdp/connection.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "automation/automation.hpp"
#include "platform/wakeup.hpp"
#include "platform/interruption.hpp"
#include "platform/text.hpp"

namespace automation::cdp {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = std::size_t{1} << 18;
// Room the inbox keeps between messages; more is given back after a large one.
constexpr std::size_t kKeptInbox = std::size_t{4} << 20;

// Under the WebSocket layer. One read takes whatever the socket holds, so a
// burst of messages costs one system call; the layer above is handed bytes no
// further than the end of the frame it is reading, so it never holds a whole
// message out of the loop's sight. Frame lengths are only looked at to place
// that limit: the WebSocket layer does the decoding. Asynchronous calls serve
// the handshake only: reads stop at the end of its HTTP response, writes go
// straight to the socket.
class FrameBufferedStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit FrameBufferedStream(net::io_context& ioc) : socket_(ioc) { buffer_.reserve(kReadChunk); }
  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }

  // Bytes here that the layer above has not taken yet.
  std::size_t buffered() const { return buffer_.size(); }
  // The first line of the handshake's HTTP response, as far as it came (capped).
  const std::string& status_line() const { return status_line_; }
  // Whether a whole frame is here, ready to be taken without the socket.
  bool whole_frame_buffered() const { return left_in_frame_ == 0 && frame_size().value_or(SIZE_MAX) <= buffer_.size(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    if (net::buffer_size(buffers) == 0) return 0;
    // At a frame's start the whole header must be here to know where it ends.
    while (buffer_.size() == 0 || (left_in_frame_ == 0 && !frame_size())) {
      // Only into the room there is: asking for more would make the buffer grow.
      const std::size_t n = socket_.read_some(buffer_.prepare(buffer_.capacity() - buffer_.size()), ec);
      buffer_.commit(n);
      if (ec) return 0;
    }
    if (left_in_frame_ == 0) left_in_frame_ = *frame_size();
    auto data = buffer_.data();
    const std::size_t n = net::buffer_copy(buffers, net::buffer(data.data(), std::min(data.size(), left_in_frame_)));
    buffer_.consume(n);
    left_in_frame_ -= n;
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return socket_.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return socket_.write_some(buffers);
  }
  // The handshake's reads: they go through the buffer too, and stop at the end
  // of the HTTP response, so a frame the browser sends right after it stays
  // here where the loop sees it (the layer above would keep it out of sight).
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    // Past the head only a refusal's body is asked for: it is not needed (the
    // status says what happened), and a peer could make it endless.
    if (response_end_matched_ >= 4) {
      net::post(socket_.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(net::error::eof, std::size_t{0}); });
      return;
    }
    if (buffer_.size() > 0) {
      const std::size_t n = take_response_bytes(buffers);
      net::post(socket_.get_executor(), [h = std::forward<Handler>(handler), n]() mutable { h(beast::error_code{}, n); });
      return;
    }
    socket_.async_read_some(buffer_.prepare(buffer_.capacity() - buffer_.size()),
                            [this, buffers, h = std::forward<Handler>(handler)](beast::error_code ec, std::size_t n) mutable {
                              buffer_.commit(n);
                              if (ec) return h(ec, std::size_t{0});
                              const std::size_t taken = take_response_bytes(buffers);
                              h(beast::error_code{}, taken);
                            });
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // Size of the frame starting the buffer (header and payload), once its header is whole.
  std::optional<std::size_t> frame_size() const {
    auto data = buffer_.data();
    const auto* bytes = static_cast<const unsigned char*>(data.data());
    const std::size_t size = data.size();
    if (size < 2) return std::nullopt;
    std::uint64_t length = bytes[1] & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      header += 2;
      if (size < header) return std::nullopt;
      length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    } else if (length == 127) {
      header += 8;
      if (size < header) return std::nullopt;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
    }
    if (bytes[1] & 0x80) header += 4;  // masked, which a server should not send
    if (length > SIZE_MAX - header) return SIZE_MAX;  // the layer above refuses it
    return static_cast<std::size_t>(header + length);
  }

  // Hands up buffered bytes no further than the blank line ending the HTTP response.
  template <class Buffers>
  std::size_t take_response_bytes(const Buffers& buffers) {
    auto data = buffer_.data();
    const auto* bytes = static_cast<const char*>(data.data());
    int matched = response_end_matched_;
    std::size_t limit = 0;
    while (limit < data.size() && matched < 4) matched = next_match(matched, bytes[limit++]);
    const std::size_t n = net::buffer_copy(buffers, net::buffer(data.data(), limit));
    for (std::size_t i = 0; i < n; ++i) {
      if (!status_line_done_ && (bytes[i] == '\r' || bytes[i] == '\n' || status_line_.size() == kStatusLineMax))
        status_line_done_ = true;
      if (!status_line_done_) status_line_ += bytes[i];
      response_end_matched_ = next_match(response_end_matched_, bytes[i]);
    }
    buffer_.consume(n);
    return n;
  }
  // How much of "\r\n\r\n" is matched after one more byte.
  static int next_match(int matched, char c) {
    if (matched >= 4) return matched;
    if (c == (matched % 2 == 0 ? '\r' : '\n')) return matched + 1;
    return c == '\r' ? 1 : 0;
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::size_t left_in_frame_ = 0;  // bytes of the current frame not handed up yet
  int response_end_matched_ = 0;   // how much of "\r\n\r\n" the handshake's bytes have ended with
  static constexpr std::size_t kStatusLineMax = 512;
  std::string status_line_;
  bool status_line_done_ = false;
};

void teardown(beast::role_type role, FrameBufferedStream& stream, beast::error_code& ec) {
  websocket::teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, FrameBufferedStream& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// One thread does all socket work. Connecting uses Asio's asynchronous calls
// (so a silent endpoint can be given up on); after the handshake the thread
// runs a loop of its own with the WebSocket's synchronous calls: messages
// already buffered are decoded back to back, with no hand-off per message.
class BeastConnection final : public Connection {
 public:
  BeastConnection(MessageHandler on_message, CloseHandler on_close, IdleHandler on_idle, const Options& options)
      : ws_(ioc_),
        on_message_(std::move(on_message)),
        on_close_(std::move(on_close)),
        on_idle_(std::move(on_idle)),
        options_(options) {
    arrivals_.resize(options_.dense_messages);
  }

  ~BeastConnection() override { close(); }

  void open(const CdpEndpoint& socket_endpoint) {
    if (!socket_endpoint.websocket) throw std::invalid_argument("not a WebSocket endpoint: " + socket_endpoint.shown);
    const std::string url = socket_endpoint.shown;
    Target parts{socket_endpoint.host, std::to_string(socket_endpoint.port), socket_endpoint.path};
    std::promise<std::string> opened;
    auto result = opened.get_future();
    // Queued before the thread starts, so the I/O context has work when it runs.
    net::post(ioc_, [this, parts, &opened] { start_open(parts, opened); });
    // The socket itself is closed by whoever joins the thread, so that
    // close() can cut it at any time without racing a reuse of its number.
    io_thread_ = std::thread([this] {
      ioc_.run();
      if (opened_ && !given_up_) run_loop();
      loop_done_.set_value();
    });
    if (result.wait_for(options_.open_timeout) != std::future_status::ready) {
      // Whatever the connect is doing (resolving, reading a peer that never
      // ends its answer), it stops here: the I/O context runs no more of it.
      given_up_ = true;
      ioc_.stop();
      close();  // a handshake that finished just now must not leave the loop running
      throw EndpointError(EndpointError::Kind::websocket_timed_out, "WebSocket connect to " + platform::peer_text(url) + " timed out after " +
                               std::to_string(options_.open_timeout.count()) + " ms");
    }
    std::string error = result.get();
    if (!error.empty()) {
      abandon();
      throw EndpointError(EndpointError::Kind::websocket_failed,
                          "WebSocket connect to " + platform::peer_text(url) + " failed: " + error);
    }
  }

  void send(std::string message) override {
    bool first;
    {
      std::lock_guard lock(mu_);
      if (gone_ || stopping_) return;
      outbox_.push_back(std::move(message));
      first = outbox_.size() == 1;
    }
    if (first) {
      work_waiting_.store(true, std::memory_order_release);
      wake_loop();
    }
  }

  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      if (gone_ || stopping_) return;
      timers_.emplace(SteadyClock::now() + delay, std::move(task));
    }
    work_waiting_.store(true, std::memory_order_release);
    wake_loop();
  }

  void close() override {
    if (closed_.exchange(true)) return;
    if (!io_thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_waiting_.store(true, std::memory_order_release);
    wake_loop();
    // A peer that never answers the close frame, or stops in the middle of a
    // message, must not hold us: cutting the socket ends any read. After a
    // hang-up (a console closed) the system ends the process within seconds,
    // so the whole cleanup must fit in them.
    const auto patience = platform::interruption_signal() == platform::kSignalHangUp
                              ? std::chrono::milliseconds(300)
                              : std::chrono::milliseconds(2000);
    auto done = loop_done_.get_future();
    if (done.wait_for(patience) != std::future_status::ready) {
      platform::cut_socket(native_socket());
      done.wait_for(patience);
    }
    join();
  }

 private:
  tcp::socket& socket() { return ws_.next_layer().next_layer(); }
  platform::NativeSocket native_socket() { return static_cast<platform::NativeSocket>(socket().native_handle()); }

  void join() {
    if (io_thread_.joinable()) io_thread_.join();
    beast::error_code ec;
    socket().close(ec);
  }

  // A connect given up on: a handshake that still succeeded must not leave the loop running.
  void abandon() {
    closed_ = true;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_waiting_.store(true, std::memory_order_release);
    platform::cut_socket(native_socket());
    wake_loop();
    join();
  }

  void wake_loop() {
    if (std::this_thread::get_id() == io_thread_.get_id()) return;  // the loop looks before it waits
    wakeup_.wake();
  }

  struct Target {
    std::string host, port, path;
  };

  void start_open(const Target& parts, std::promise<std::string>& opened) {
    auto resolver = std::make_shared<tcp::resolver>(ioc_);
    resolver->async_resolve(parts.host, parts.port, [this, resolver, parts, &opened](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return opened.set_value("resolve: " + ec.message());
      net::async_connect(socket(), results, [this, parts, &opened](beast::error_code ec, const tcp::endpoint& ep) {
        if (ec) return opened.set_value("connect: " + ec.message());
        socket().set_option(tcp::no_delay(true), ec);
        ws_.auto_fragment(false);
        ws_.read_message_max(options_.read_message_max);
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
          req.set(beast::http::field::user_agent, "vorlane-cdp");
        }));
        std::string host = parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
        host += ":" + std::to_string(ep.port());
        ws_.async_handshake(host, parts.path, [this, &opened](beast::error_code ec) {
          if (ec) return opened.set_value(handshake_failure(ec));
          opened_ = true;
          ws_.text(true);
          opened.set_value({});
        });
      });
    });
  }

  // A browser that answers the upgrade with another status ("HTTP/1.1 403
  // Forbidden", "500 Internal Server Error") refuses the connection; the status says why.
  std::string handshake_failure(const beast::error_code& ec) {
    const std::string& line = ws_.next_layer().status_line();
    const auto space = line.find(' ');
    if (line.rfind("HTTP/", 0) == 0 && space != std::string::npos && line.substr(space + 1, 3) != "101")
      return "the browser refused the WebSocket upgrade with HTTP " + platform::peer_text(line.substr(space + 1));
    return "handshake: " + ec.message();
  }

  // Takes what other threads left for the loop: the messages to send (into
  // sending_, kept for reuse) and whether to stop; and the timers due (into
  // due_), with the time of the next one.
  struct Work {
    std::optional<SteadyClock::time_point> next_timer;
    bool stopping = false;
  };

  Work take_work(bool with_timers) {
    Work work;
    sending_.clear();
    due_.clear();
    work_waiting_.store(false, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    sending_.swap(outbox_);
    if (with_timers && !timers_.empty()) {
      const auto now = SteadyClock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        due_.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      if (!timers_.empty()) work.next_timer = timers_.begin()->first;
    }
    work.stopping = stopping_;
    return work;
  }

  // Sends what is queued; false once the socket is gone.
  bool send_taken() {
    for (const std::string& message : sending_) {
      beast::error_code ec;
      ws_.write(net::buffer(message), ec);
      if (ec) {
        lost(ec.message());
        return false;
      }
      sent_since_read_ = true;
    }
    return true;
  }

  void run_loop() {
    for (;;) {
      // Between buffered messages only a flag is looked at; timers wait until
      // the buffer is drained, which is soon.
      const bool drained = ws_.next_layer().buffered() == 0;
      if (drained || work_waiting_.load(std::memory_order_acquire)) {
        const Work work = take_work(drained);
        if (!send_taken()) return;
        if (!due_.empty()) {
          for (auto& task : due_) task();
          continue;  // they may have set new timers or sent
        }
        if (work.stopping) return finish_close();
        if (drained) {
          if (on_idle_) on_idle_();
          if (work_waiting_.load(std::memory_order_acquire)) continue;
          if (!wait_for_input(work.next_timer)) continue;
          last_socket_read_ = SteadyClock::now();
          sent_since_read_ = false;
          if (!read_one()) return;
          continue;
        }
      }
      // The next message may need the socket: callers first see what came so far.
      if (!ws_.next_layer().whole_frame_buffered() && on_idle_) on_idle_();
      if (!read_one()) return;
    }
  }

  // Whether messages come so thick and fast that the next socket read should
  // wait out the pause: the last `dense_messages` all came within it.
  bool dense(SteadyClock::time_point now) const {
    if (options_.read_pause.count() <= 0 || sent_since_read_ || arrivals_.empty()) return false;
    if (arrived_ < arrivals_.size()) return false;
    const auto oldest = arrivals_[arrived_ % arrivals_.size()];
    return now - oldest < options_.read_pause && now - last_socket_read_ < options_.read_pause;
  }

  // Waits for the socket, a wake-up or the next timer; true when the socket
  // has something (data, end, error). Under a dense stream the socket is
  // looked at again only after a pause, so that one read takes many messages.
  bool wait_for_input(std::optional<SteadyClock::time_point> next_timer) {
    const auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> until = next_timer;
    const bool pausing = dense(now);
    if (pausing) {
      const auto pause_end = last_socket_read_ + options_.read_pause;
      if (!until || pause_end < *until) until = pause_end;
    }
    std::optional<std::chrono::nanoseconds> timeout;
    if (until) timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - now);
    // False on a time-out or a signal: the timers are looked at again.
    return wakeup_.wait(native_socket(), !pausing, timeout);
  }

  // Reads one whole message; false once the socket is gone.
  bool read_one() {
    beast::error_code ec;
    inbox_.clear();  // keeps its capacity: no allocation per message
    auto buffer = net::dynamic_buffer(inbox_);
    ws_.read(buffer, ec);
    if (ec == websocket::error::message_too_big) {
      lost("a message from the browser is over the limit of " + std::to_string(options_.read_message_max >> 20) + " MB");
      return false;
    }
    if (ec) {
      lost(ec.message());
      return false;
    }
    if (!arrivals_.empty()) arrivals_[arrived_++ % arrivals_.size()] = last_socket_read_;
    if (ws_.got_text() && on_message_) on_message_(inbox_);  // CDP speaks text only
    // A large body's message is rare: its room is not kept for the small ones.
    if (inbox_.capacity() > kKeptInbox) std::string().swap(inbox_);
    return true;
  }

  // Asked to stop: the queued messages went out above; now the close frame.
  void finish_close() {
    mark_gone();
    take_work(false);
    for (const std::string& message : sending_) {
      beast::error_code ec;
      ws_.write(net::buffer(message), ec);
      if (ec) return;
    }
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

  void mark_gone() {
    std::lock_guard lock(mu_);
    gone_ = true;
    timers_.clear();
  }

  // The socket failed or the peer closed it.
  void lost(const std::string& reason) {
    bool stopping;
    {
      std::lock_guard lock(mu_);
      if (gone_) return;
      stopping = stopping_;
    }
    mark_gone();
    if (!stopping && on_close_) on_close_(reason);
  }

  net::io_context ioc_;
  websocket::stream<FrameBufferedStream> ws_;
  MessageHandler on_message_;
  CloseHandler on_close_;
  IdleHandler on_idle_;
  Options options_;
  platform::LoopWakeup wakeup_;
  std::thread io_thread_;
  std::promise<void> loop_done_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> given_up_{false};  // the connect timed out: the loop must not start
  std::atomic<bool> work_waiting_{false};  // something was queued for the loop since it last looked

  std::mutex mu_;
  std::vector<std::string> outbox_;
  std::multimap<SteadyClock::time_point, std::function<void()>> timers_;
  bool gone_ = false;
  bool stopping_ = false;

  // Touched on the I/O thread only.
  bool opened_ = false;
  std::vector<std::string> sending_;
  std::vector<std::function<void()>> due_;
  std::string inbox_;
  SteadyClock::time_point last_socket_read_{};
  bool sent_since_read_ = false;
  std::vector<SteadyClock::time_point> arrivals_;  // socket-read times of the last messages, a ring
  std::size_t arrived_ = 0;
};

}  // namespace

std::unique_ptr<Connection> Connection::open(const CdpEndpoint& socket_endpoint, MessageHandler on_message,
                                             CloseHandler on_close, IdleHandler on_idle, const Options& options) {
  auto conn = std::make_unique<BeastConnection>(std::move(on_message), std::move(on_close), std::move(on_idle), options);
  conn->open(socket_endpoint);
  return conn;
}

}  // namespace automation::cdp
