#include "automation/cdp/router.hpp"

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"

namespace automation::cdp {

Event::Event() = default;
Event::~Event() = default;
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(Event&&) noexcept = default;
Call::Call() = default;
Call::~Call() = default;

namespace {

// The method of an event message, read without decoding it, when the message
// starts the way Chromium writes events: {"method":"Domain.name",...
std::optional<std::string_view> leading_method(std::string_view m) {
  constexpr std::string_view prefix = "{\"method\":\"";
  if (m.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto end = m.find('"', prefix.size());
  if (end == std::string_view::npos) return std::nullopt;
  auto name = m.substr(prefix.size(), end - prefix.size());
  if (name.find('\\') != std::string_view::npos) return std::nullopt;
  return name;
}

// The id of an answer message, read without decoding it, when the message
// starts the way Chromium writes answers: {"id":N,...
std::optional<std::int64_t> leading_id(std::string_view m) {
  constexpr std::string_view prefix = "{\"id\":";
  if (m.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::int64_t id = 0;
  std::size_t i = prefix.size();
  for (; i < m.size() && i < prefix.size() + 18 && m[i] >= '0' && m[i] <= '9'; ++i) id = id * 10 + (m[i] - '0');
  if (i == prefix.size() || i >= m.size() || m[i] != ',') return std::nullopt;
  return id;
}

// Answers that mean the session or target is gone rather than a bad command.
bool is_gone_message(const std::string& message) {
  return message.find("Session with given id not found") != std::string::npos ||
         message.find("No session with given id") != std::string::npos ||
         message.find("Target closed") != std::string::npos ||
         message.find("No target with given id") != std::string::npos ||
         message.find("Inspected target navigated or closed") != std::string::npos;
}

}  // namespace

EventKind event_kind(std::string_view method) {
  static constexpr std::pair<std::string_view, EventKind> kKinds[] = {
      {"Network.requestWillBeSent", EventKind::RequestWillBeSent},
      {"Page.lifecycleEvent", EventKind::LifecycleEvent},
      {"Fetch.requestPaused", EventKind::RequestPaused},
      {"Page.frameNavigated", EventKind::FrameNavigated},
      {"Page.navigatedWithinDocument", EventKind::NavigatedWithinDocument},
      {"Target.attachedToTarget", EventKind::AttachedToTarget},
      {"Target.detachedFromTarget", EventKind::DetachedFromTarget},
      {"Target.targetDestroyed", EventKind::TargetDestroyed},
      {"Target.targetCrashed", EventKind::TargetCrashed},
      {"Target.targetInfoChanged", EventKind::TargetInfoChanged},
      {"Inspector.targetCrashed", EventKind::InspectorTargetCrashed},
      {"Inspector.detached", EventKind::InspectorDetached},
      {"Page.javascriptDialogOpening", EventKind::DialogOpening},
      {"Page.javascriptDialogClosed", EventKind::DialogClosed},
  };
  for (const auto& [name, kind] : kKinds)
    if (name == method) return kind;
  return EventKind::Other;
}

std::optional<std::string> without_lone_surrogates(std::string_view text) {
  const auto hex_at = [&](std::size_t at) -> int {
    if (at + 4 > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  };
  std::optional<std::string> out;
  std::size_t copied = 0;  // text before this is in `out` already
  for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('\\', i)) {
    // Escapes come in pairs, so an escaped backslash is never read as the start of another.
    const int unit = text[i + 1] == 'u' ? hex_at(i + 2) : -1;
    if (unit >= 0xD800 && unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
      if (const int low = hex_at(i + 8); low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (!out) out.emplace().reserve(text.size());
      out->append(text.substr(copied, i - copied));
      out->append("\\uFFFD");
      i += 6;
      copied = i;
      continue;
    }
    i += 2;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

std::string replace_lone_surrogates(std::string_view text) {
  return without_lone_surrogates(text).value_or(std::string(text));
}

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

void Router::handle_message(std::string&& message) {
  route(message);
  wake_if_pending();
}

void Router::route(std::string_view message) {
  if (options_.tap) options_.tap(message);
  // Events the client does not read are dropped before they are decoded.
  const auto leading = leading_method(message);
  if (leading && event_kind(*leading) == EventKind::Other) return;
  nlohmann::json::parser_callback_t keep;
  if (const auto id = leading_id(message); id && !leading) {
    if (const CallPtr call = pending_call(*id); call && call->keep_answer_key)
      keep = [filter = call->keep_answer_key](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        return event != nlohmann::json::parse_event_t::key || filter(depth, parsed.get_ref<const std::string&>());
      };
  }
  // Page text may hold a lone surrogate, which JavaScript allows and JSON
  // parsers refuse; read it as U+FFFD rather than losing the whole message
  // (and with it the answer a call is waiting for).
  const std::optional<std::string> repaired = without_lone_surrogates(message);
  nlohmann::json msg = nlohmann::json::parse(repaired ? std::string_view(*repaired) : message, keep, /*allow_exceptions=*/false);
  if (!msg.is_object()) return;  // malformed input is skipped, never fatal

  if (auto id = msg.find("id"); id != msg.end()) {
    if (!id->is_number_integer()) return;
    std::unique_lock lock(mu_);
    auto it = pending_.find(id->get<std::int64_t>());
    if (it == pending_.end()) return;  // unknown or already timed out
    CallPtr call = std::move(it->second);
    pending_.erase(it);
    if (auto err = msg.find("error"); err != msg.end() && err->is_object()) {
      // Read by type: this runs on the I/O thread, where a throw would end the process.
      auto code = err->find("code");
      call->error_code = code != err->end() && code->is_number_integer() ? code->get<int>() : 0;
      auto text = err->find("message");
      // An empty text would read as "no error" to whoever waits on the call.
      call->error = text != err->end() && text->is_string() && !text->get_ref<const std::string&>().empty()
                        ? text->get<std::string>()
                        : std::string("unknown error");
      if (auto data = err->find("data"); data != err->end() && data->is_string()) call->error += " " + data->get<std::string>();
      call->state = is_gone_message(call->error) ? Call::State::Closed : Call::State::Failed;
    } else {
      auto result = msg.find("result");
      call->result = std::make_unique<nlohmann::json>(result != msg.end() ? std::move(*result) : nlohmann::json::object());
      call->state = Call::State::Done;
    }
    complete(*call, lock);
    return;
  }

  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) return;
  const EventKind kind = event_kind(method->get_ref<const std::string&>());
  if (kind == EventKind::Other) return;
  Event event;
  event.kind = kind;
  if (auto s = msg.find("sessionId"); s != msg.end() && s->is_string()) event.session_id = s->get<std::string>();
  auto params = msg.find("params");
  event.params = std::make_unique<nlohmann::json>(params != msg.end() && params->is_object() ? std::move(*params)
                                                                                             : nlohmann::json::object());
  route_event(std::move(event));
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
