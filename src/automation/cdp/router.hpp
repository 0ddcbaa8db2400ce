#pragma once
// Routes CDP messages over one Connection: answers to the call that sent the
// command (by id), events to the browser model (by sessionId). Two halves:
//
//  - the I/O thread decodes every message, completes answered calls, and hands
//    each event to the sink's I/O half, which does the housekeeping no caller
//    sees (resuming paused targets, setting up new sessions) and says whether
//    the event must reach the caller;
//  - the caller's thread pumps: inside wait()/pump_until() the queued events
//    are dispatched one by one, in arrival order, and a dispatched callback may
//    call the router again (the nested call keeps pumping the same queue).
//
// The caller's waits end with platform::InterruptedError once the process is
// interrupted (platform/interruption.hpp).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automation/automation.hpp"
#include "automation/cdp/connection.hpp"
#include "automation/cdp/message.hpp"
#include "platform/interruption.hpp"
#include "platform/text.hpp"

namespace automation::cdp {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// An error answer of the browser to a command.
class ProtocolError : public CommandError {
 public:
  ProtocolError(const std::string& method, int code, const std::string& message)
      : CommandError("Protocol error (" + method + "): " + platform::peer_text(message), method, code),
        protocol_message_(message) {}
  const std::string& protocol_message() const { return protocol_message_; }

 private:
  std::string protocol_message_;
};

// Events in arrival order. A vector with a moving head: unlike a deque it
// allocates nothing per event once it has grown to the usual backlog.
class EventQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  Event& front() { return items_[head_]; }
  void push_back(Event&& event) { items_.push_back(std::move(event)); }
  void pop_front() {
    items_[head_] = Event();
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 1024 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  // Everything still queued, in order; the queue is left empty.
  std::deque<Event> take_all() {
    std::deque<Event> out(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(head_)),
                          std::make_move_iterator(items_.end()));
    items_.clear();
    head_ = 0;
    return out;
  }

 private:
  std::vector<Event> items_;
  std::size_t head_ = 0;
};

// One sent command. Completed on the I/O thread, read by whoever waits.
struct Call {
  enum class State { Pending, Done, Failed, Closed, TimedOut };
  std::int64_t id = 0;
  std::string method;
  std::string session_id;
  State state = State::Pending;
  std::unique_ptr<nlohmann::json> result;  // Done
  int error_code = 0;
  std::string error;                       // Failed / Closed
  std::uint64_t seq_at_done = 0;           // events queued before the answer came
  Clock::time_point deadline{};
  bool has_deadline = false;
  // When set, the answer is read keeping only the object keys it returns true
  // for (at their depth: 1 for the message's own keys); set before sending.
  AnswerKeyFilter keep_answer_key;
  // Set for housekeeping calls: runs on the I/O thread instead of waking a waiter.
  std::function<void(Call&)> on_done;
  // Registered while the socket was up, so it went out: set once, on the
  // sending thread, before the I/O thread can see the call.
  bool sent = false;
  Call();
  ~Call();
};
using CallPtr = std::shared_ptr<Call>;

// Where the router's events go: one half on the I/O thread, one on the caller's.
class EventSink {
 public:
  // I/O thread: housekeeping for one event; true passes it on to dispatch().
  virtual bool on_io_event(Event& event) = 0;
  // Caller's thread, inside a pump: one event, in arrival order.
  virtual void dispatch(Event& event) = 0;

 protected:
  ~EventSink() = default;
};

class Router {
 public:
  struct Options {
    // Deadline of each command whose caller gives none.
    std::chrono::milliseconds command_timeout{15000};
    Connection::Options connection;
    // Sees every incoming message as it arrives, on the I/O thread (diagnostics, recording).
    std::function<void(std::string_view message)> tap;
  };
  explicit Router(Options options);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Before open(); `sink` outlives the router's socket.
  void set_sink(EventSink* sink) { sink_ = sink; }
  // Opens the socket; throws std::runtime_error when that fails.
  void open(const CdpEndpoint& socket_endpoint);

  const Options& options() const { return options_; }

  // Sends a command; any thread. `timeout` nullopt means the default deadline,
  // zero means none. Fails at once (Closed) when the socket is gone.
  CallPtr send(const std::string& session_id, const std::string& method, const nlohmann::json& params,
               std::optional<std::chrono::milliseconds> timeout = std::nullopt,
               std::function<bool(int depth, const std::string& key)> keep_answer_key = {});
  // Housekeeping command: `on_done` runs on the I/O thread with the answer,
  // a failure, a time-out or the loss of its session.
  void send_io(const std::string& session_id, const std::string& method, const nlohmann::json& params,
               std::function<void(Call&)> on_done, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // A command whose answer nobody reads.
  void send_and_forget(const std::string& session_id, const std::string& method, const nlohmann::json& params);

  // Caller's thread: pumps events until the call is answered (and the events
  // that arrived before its answer are delivered). Returns the result; throws
  // ProtocolError, TargetClosedError, TimeoutError or platform::InterruptedError.
  nlohmann::json wait(const CallPtr& call);
  // The same, giving up at `give_up` with TimeoutError; the call stays sent,
  // and a later answer still completes it (see answered()).
  nlohmann::json wait(const CallPtr& call, Deadline give_up);
  // Any thread: the call has its answer, failure or end (no longer pending).
  bool answered(const CallPtr& call) const;
  // Caller's thread: pumps until `done()` or the deadline; false on the deadline.
  // Throws platform::InterruptedError.
  bool pump_until(const std::function<bool()>& done, Deadline deadline);
  // Caller's thread: dispatches the events queued so far, without waiting.
  void deliver_queued();
  // Wakes pumping callers so they look at their condition again (any thread).
  void wake();

  // I/O thread: fails every pending call on that session as closed.
  void fail_session(const std::string& session_id, const std::string& why);
  bool lost() const;
  std::string lost_reason() const;
  // Closes the socket and joins the I/O thread; pending calls fail as closed.
  void close();
  // Drops the queued events the caller has not seen, returning them (used when stopping).
  std::deque<Event> take_queued_events();

 private:
  // Feeds messages as if from a socket (tests/support/cdp_test_access.hpp).
  friend class CdpTestAccess;

  // Decodes and routes one incoming message (I/O-thread half). Callers are
  // woken once per burst of messages, not once per message.
  void route(std::string_view message);
  // The pending call of that id, if any.
  CallPtr pending_call(std::int64_t id);
  // A decoded answer completes its pending call.
  void complete_answer(Answer&& answer);
  // The decoded event on to the I/O hook and the caller's queue.
  void route_event(Event&& event);
  void wake_if_pending();
  void on_lost(const std::string& reason);
  void complete(Call& call, std::unique_lock<std::mutex>& lock);
  // Takes the pending calls `matches` picks out of pending_ and completes each
  // in `state` (the error: `why`, or for TimedOut the method's own words).
  // `lock` holds mu_; it is released while housekeeping calls run their on_done.
  template <class Matches>
  void complete_pending(std::unique_lock<std::mutex>& lock, Matches matches, Call::State state, const std::string& why);
  void sweep_deadlines();
  void schedule_sweep();
  // False (the call Closed) once the socket is gone; true sets call->sent.
  bool register_call(const CallPtr& call, std::optional<std::chrono::milliseconds> timeout);
  void write(const CallPtr& call, const nlohmann::json& params);
  void dispatch_one(Event& event);

  Options options_;
  EventSink* sink_ = nullptr;
  std::unique_ptr<Connection> connection_;

  // Lock order: the sink's own lock (CdpBrowser::io_mu_) may be held when mu_
  // is taken (send() from the I/O half), never the other way round: mu_ is
  // released before any sink method or on_done runs.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::int64_t, CallPtr> pending_;
  EventQueue queue_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t generation_ = 0;
  bool wake_pending_ = false;  // something changed that waiters have not been woken for
  std::int64_t next_id_ = 1;
  bool lost_ = false;
  std::string lost_reason_;
  // Last, so it is gone before what wake() touches.
  platform::InterruptionWaker interruption_waker_{[this] { wake(); }};
};

}  // namespace automation::cdp
