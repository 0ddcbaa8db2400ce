#include "automation/cdp/router.hpp"

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"

namespace automation::cdp {

Call::Call() = default;
Call::~Call() = default;

Router::Router(Options options) : options_(std::move(options)) {}

Router::~Router() { close(); }

void Router::open(const CdpEndpoint& socket_endpoint) {
  connection_ = Connection::open(
      socket_endpoint, [this](std::string_view m) { route(m); }, [this](const std::string& reason) { on_lost(reason); },
      [this] { wake_if_pending(); }, options_.connection);
  schedule_sweep();
}

bool Router::register_call(const CallPtr& call, std::optional<std::chrono::milliseconds> timeout) {
  auto limit = timeout.value_or(options_.command_timeout);
  if (limit.count() > 0) {
    call->has_deadline = true;
    call->deadline = Clock::now() + limit;
  }
  std::lock_guard lock(mu_);
  call->id = next_id_++;
  if (lost_) {
    call->state = Call::State::Closed;
    call->error = lost_reason_;
    return false;
  }
  call->sent = true;
  pending_.emplace(call->id, call);
  return true;
}

void Router::write(const CallPtr& call, const nlohmann::json& params) {
  std::string text = "{\"id\":" + std::to_string(call->id) + ",\"method\":";
  text += nlohmann::json(call->method).dump();
  if (!call->session_id.empty()) text += ",\"sessionId\":" + nlohmann::json(call->session_id).dump();
  if (!params.is_null()) text += ",\"params\":" + params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '}';
  if (connection_) connection_->send(std::move(text));
}

CallPtr Router::send(const std::string& session_id, const std::string& method, const nlohmann::json& params,
                     std::optional<std::chrono::milliseconds> timeout,
                     std::function<bool(int depth, const std::string& key)> keep_answer_key) {
  auto call = std::make_shared<Call>();
  call->method = method;
  call->session_id = session_id;
  call->keep_answer_key = std::move(keep_answer_key);
  if (register_call(call, timeout)) write(call, params);
  return call;
}

void Router::send_io(const std::string& session_id, const std::string& method, const nlohmann::json& params,
                     std::function<void(Call&)> on_done, std::optional<std::chrono::milliseconds> timeout) {
  auto call = std::make_shared<Call>();
  call->method = method;
  call->session_id = session_id;
  call->on_done = std::move(on_done);
  // Once the socket is gone nothing is sent and `on_done` never runs: its
  // caller may hold locks that on_done takes, and waiters watch lost() anyway.
  if (register_call(call, timeout)) write(call, params);
}

void Router::send_and_forget(const std::string& session_id, const std::string& method, const nlohmann::json& params) {
  auto call = std::make_shared<Call>();
  call->method = method;
  call->session_id = session_id;
  {
    std::lock_guard lock(mu_);
    if (lost_) return;
    call->id = next_id_++;  // not registered: its answer is dropped as unknown
  }
  write(call, params);
}

void Router::complete(Call& call, std::unique_lock<std::mutex>& lock) {
  call.seq_at_done = next_seq_;
  ++generation_;
  if (call.on_done) {
    lock.unlock();
    call.on_done(call);
    lock.lock();
  } else {
    wake_pending_ = true;
  }
}

template <class Matches>
void Router::complete_pending(std::unique_lock<std::mutex>& lock, Matches matches, Call::State state,
                              const std::string& why) {
  std::vector<CallPtr> taken;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (matches(*it->second)) {
      taken.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& call : taken) {
    call->state = state;
    call->error = state == Call::State::TimedOut ? call->method + " got no answer in time" : why;
    complete(*call, lock);
  }
}

void Router::wake_if_pending() {
  {
    std::lock_guard lock(mu_);
    if (!std::exchange(wake_pending_, false)) return;
  }
  cv_.notify_all();
}

void Router::route(std::string_view text) {
  if (options_.tap) options_.tap(text);
  Message message = decode_message(text, [this](std::int64_t id) {
    const CallPtr call = pending_call(id);
    return call ? call->keep_answer_key : AnswerKeyFilter{};
  });
  if (message.answer) return complete_answer(std::move(*message.answer));
  if (message.event) route_event(std::move(*message.event));
}

void Router::complete_answer(Answer&& answer) {
  std::unique_lock lock(mu_);
  auto it = pending_.find(answer.id);
  if (it == pending_.end()) return;  // unknown or already timed out
  CallPtr call = std::move(it->second);
  pending_.erase(it);
  if (answer.failed) {
    call->error_code = answer.error_code;
    call->error = std::move(answer.error);
    call->state = answer.target_gone ? Call::State::Closed : Call::State::Failed;
  } else {
    call->result = std::move(answer.result);
    call->state = Call::State::Done;
  }
  complete(*call, lock);
}

CallPtr Router::pending_call(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  return it == pending_.end() ? nullptr : it->second;
}

void Router::route_event(Event&& event) {
  if (sink_ && !sink_->on_io_event(event)) {
    if (!event.ends_session.empty()) fail_session(event.ends_session, event.end_reason);
    return;
  }
  std::string ends = std::move(event.ends_session), why = std::move(event.end_reason);
  {
    std::lock_guard lock(mu_);
    event.seq = next_seq_++;
    queue_.push_back(std::move(event));
    ++generation_;
    wake_pending_ = true;
  }
  if (!ends.empty()) fail_session(ends, why);
}

void Router::fail_session(const std::string& session_id, const std::string& why) {
  std::unique_lock lock(mu_);
  complete_pending(lock, [&](const Call& call) { return call.session_id == session_id; }, Call::State::Closed, why);
  lock.unlock();
  wake_if_pending();
}

void Router::on_lost(const std::string& reason) {
  {
    std::unique_lock lock(mu_);
    if (lost_) return;
    lost_ = true;
    lost_reason_ = reason.empty() ? "the browser connection was closed" : "the browser connection was closed: " + reason;
    complete_pending(lock, [](const Call&) { return true; }, Call::State::Closed, lost_reason_);
  }
  // Tell the caller's side, in order after everything that came before.
  Event event;
  event.kind = EventKind::ConnectionLost;
  event.params = std::make_unique<nlohmann::json>(nlohmann::json::object());
  std::lock_guard lock(mu_);
  event.seq = next_seq_++;
  queue_.push_back(std::move(event));
  ++generation_;
  wake_pending_ = false;
  cv_.notify_all();
}

bool Router::lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

std::string Router::lost_reason() const {
  std::lock_guard lock(mu_);
  return lost_reason_;
}

void Router::schedule_sweep() {
  if (!connection_) return;
  connection_->post_after(std::chrono::milliseconds(100), [this] {
    sweep_deadlines();
    schedule_sweep();
  });
}

void Router::sweep_deadlines() {
  // Only housekeeping calls are swept here; a waiting caller enforces its own deadline.
  const auto now = Clock::now();
  std::unique_lock lock(mu_);
  complete_pending(
      lock, [&](const Call& call) { return call.on_done && call.has_deadline && call.deadline <= now; },
      Call::State::TimedOut, {});
  lock.unlock();
  wake_if_pending();
}

void Router::wake() {
  std::lock_guard lock(mu_);
  ++generation_;
  cv_.notify_all();
}

void Router::dispatch_one(Event& event) {
  if (!sink_) return;
  try {
    sink_->dispatch(event);
  } catch (...) {
    // A callback's error belongs to the event delivery, not to the waiting call.
  }
}

nlohmann::json Router::wait(const CallPtr& call) { return wait(call, std::nullopt); }

bool Router::answered(const CallPtr& call) const {
  std::lock_guard lock(mu_);
  return call->state != Call::State::Pending;
}

nlohmann::json Router::wait(const CallPtr& call, Deadline give_up) {
  std::unique_lock lock(mu_);
  Deadline until = give_up;
  if (call->has_deadline && (!until || call->deadline < *until)) until = call->deadline;
  for (;;) {
    if (call->state != Call::State::Pending && (queue_.empty() || queue_.front().seq >= call->seq_at_done)) break;
    if (call->state == Call::State::Pending && platform::interruption_signal() != 0) {
      pending_.erase(call->id);  // its answer, should it come, is dropped as unknown
      throw platform::InterruptedError(platform::interruption_signal());
    }
    if (call->state == Call::State::Pending && call->has_deadline && Clock::now() >= call->deadline) {
      pending_.erase(call->id);
      call->state = Call::State::TimedOut;
      break;
    }
    if (call->state == Call::State::Pending && give_up && Clock::now() >= *give_up) {
      lock.unlock();
      throw TimeoutError("CDP command " + call->method + " got no answer in time");
    }
    if (!queue_.empty()) {
      Event event = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      dispatch_one(event);
      lock.lock();
      continue;
    }
    if (until) {
      cv_.wait_until(lock, *until);
    } else {
      cv_.wait(lock);
    }
  }
  lock.unlock();
  switch (call->state) {
    case Call::State::Done:
      return std::move(*call->result);
    case Call::State::Failed:
      throw ProtocolError(call->method, call->error_code, call->error);
    case Call::State::Closed:
      throw TargetClosedError(call->error);
    case Call::State::TimedOut:
    default:
      throw TimeoutError("CDP command " + call->method + " got no answer in time");
  }
}

bool Router::pump_until(const std::function<bool()>& done, Deadline deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::uint64_t seen = generation_;
    lock.unlock();
    bool finished = done();
    lock.lock();
    if (finished) return true;
    platform::throw_if_interrupted();
    if (!queue_.empty()) {
      Event event = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      dispatch_one(event);
      lock.lock();
      continue;
    }
    if (generation_ != seen) continue;
    if (deadline) {
      if (Clock::now() >= *deadline) return false;
      cv_.wait_until(lock, *deadline, [&] { return generation_ != seen || !queue_.empty(); });
    } else {
      cv_.wait(lock, [&] { return generation_ != seen || !queue_.empty(); });
    }
  }
}

void Router::deliver_queued() {
  std::unique_lock lock(mu_);
  const std::uint64_t last = next_seq_;
  while (!queue_.empty() && queue_.front().seq < last) {
    Event event = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    dispatch_one(event);
    lock.lock();
  }
}

std::deque<Event> Router::take_queued_events() {
  std::lock_guard lock(mu_);
  return queue_.take_all();
}

void Router::close() {
  if (connection_) connection_->close();
  std::unique_lock lock(mu_);
  if (!lost_) {
    lost_ = true;
    lost_reason_ = "the client disconnected from the browser";
  }
  complete_pending(lock, [](const Call&) { return true; }, Call::State::Closed, lost_reason_);
  lock.unlock();
  wake_if_pending();
}

}  // namespace automation::cdp
