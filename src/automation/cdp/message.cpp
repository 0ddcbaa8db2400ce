#include "automation/cdp/message.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/long_json_strings.hpp"

namespace automation::cdp {

Event::Event() = default;
Event::~Event() = default;
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(Event&&) noexcept = default;
Answer::Answer() = default;
Answer::~Answer() = default;
Answer::Answer(Answer&&) noexcept = default;
Answer& Answer::operator=(Answer&&) noexcept = default;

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

// Builds the document as nlohmann's own reader would, but takes each string
// from the reader by move instead of copying it: a body may be many
// megabytes. A key `keep` refuses (at the depth of its object, 1 at the top)
// is left out with its value. Strings set aside as long are read in pieces.
class DomBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  DomBuilder(nlohmann::json& root, const AnswerKeyFilter* keep, const platform::LongJsonStrings* longs)
      : root_(root), keep_(keep), longs_(longs) {}

  bool null() override { return value(nullptr); }
  bool boolean(bool b) override { return value(b); }
  bool number_integer(number_integer_t n) override { return value(n); }
  bool number_unsigned(number_unsigned_t n) override { return value(n); }
  bool number_float(number_float_t n, const string_t&) override { return value(n); }
  bool string(string_t& text) override { return take_long(text, skipping()) && value(std::move(text)); }
  bool binary(binary_t&) override { return value(nullptr); }  // JSON text has none
  bool start_object(std::size_t) override { return open(nlohmann::json::value_t::object); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(nlohmann::json::value_t::array); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    slot_ = nullptr;
    nlohmann::json* object = open_.back();
    if (!take_long(name, object == nullptr)) return false;
    if (object == nullptr || (keep_ != nullptr && !(*keep_)(static_cast<int>(open_.size()), name))) return true;
    slot_ = &(*object->get_ptr<nlohmann::json::object_t*>())[std::move(name)];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Whether the next value is dropped: inside a refused value, or after a refused key.
  bool skipping() const { return !open_.empty() && (open_.back() == nullptr || (open_.back()->is_object() && slot_ == nullptr)); }
  bool take_long(string_t& text, bool dropped) { return longs_ == nullptr || longs_->take(strings_, text, !dropped); }
  bool value(nlohmann::json&& v) {
    put(std::move(v));
    return true;
  }
  // Where a value goes; nullptr when it is dropped.
  nlohmann::json* put(nlohmann::json&& value) {
    if (open_.empty()) return &(root_ = std::move(value));
    nlohmann::json* into = open_.back();
    if (into == nullptr) return nullptr;
    if (into->is_array()) return &into->get_ptr<nlohmann::json::array_t*>()->emplace_back(std::move(value));
    return slot_ == nullptr ? nullptr : &(*std::exchange(slot_, nullptr) = std::move(value));
  }
  bool open(nlohmann::json::value_t type) {
    open_.push_back(put(nlohmann::json(type)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  nlohmann::json& root_;
  const AnswerKeyFilter* keep_;
  const platform::LongJsonStrings* longs_;
  std::vector<nlohmann::json*> open_;  // containers being filled, innermost last; nullptr for a dropped one
  nlohmann::json* slot_ = nullptr;     // the member the next value fills
  std::size_t strings_ = 0;            // strings read so far, keys included
};

// Malformed input gives a discarded value, as nlohmann's own reader does.
nlohmann::json read_document(std::string_view text, const AnswerKeyFilter* keep) {
  const auto longs = platform::LongJsonStrings::find(text);
  nlohmann::json document;
  DomBuilder builder(document, keep, longs ? &*longs : nullptr);
  if (!nlohmann::json::sax_parse(longs ? std::string_view(longs->rest()) : text, &builder)) return nlohmann::json::value_t::discarded;
  return document;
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


Message decode_message(std::string_view text, const std::function<AnswerKeyFilter(std::int64_t id)>& filter_for) {
  Message out;
  // Events the client does not read are dropped before they are decoded.
  const auto leading = leading_method(text);
  if (leading && event_kind(*leading) == EventKind::Other) return out;
  AnswerKeyFilter keep;
  if (const auto id = leading_id(text); id && !leading && filter_for) keep = filter_for(*id);
  // Page text may hold a lone surrogate, which JavaScript allows and JSON
  // parsers refuse; read it as U+FFFD rather than losing the whole message
  // (and with it the answer a call is waiting for).
  const std::optional<std::string> repaired = without_lone_surrogates(text);
  nlohmann::json msg = read_document(repaired ? std::string_view(*repaired) : text, keep ? &keep : nullptr);
  if (!msg.is_object()) return out;  // malformed input is skipped, never fatal

  if (auto id = msg.find("id"); id != msg.end()) {
    if (!id->is_number_integer()) return out;
    Answer& answer = out.answer.emplace();
    answer.id = id->get<std::int64_t>();
    if (auto err = msg.find("error"); err != msg.end() && err->is_object()) {
      // Read by type: this runs on the I/O thread, where a throw would end the process.
      auto code = err->find("code");
      answer.error_code = code != err->end() && code->is_number_integer() ? code->get<int>() : 0;
      auto message = err->find("message");
      // An empty text would read as "no error" to whoever waits on the call.
      answer.error = message != err->end() && message->is_string() && !message->get_ref<const std::string&>().empty()
                         ? message->get<std::string>()
                         : std::string("unknown error");
      if (auto data = err->find("data"); data != err->end() && data->is_string()) answer.error += " " + data->get<std::string>();
      answer.failed = true;
      answer.target_gone = is_gone_message(answer.error);
    } else {
      auto result = msg.find("result");
      answer.result = std::make_unique<nlohmann::json>(result != msg.end() ? std::move(*result) : nlohmann::json::object());
    }
    return out;
  }

  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) return out;
  const EventKind kind = event_kind(method->get_ref<const std::string&>());
  if (kind == EventKind::Other) return out;
  Event& event = out.event.emplace();
  event.kind = kind;
  if (auto s = msg.find("sessionId"); s != msg.end() && s->is_string()) event.session_id = s->get<std::string>();
  auto params = msg.find("params");
  event.params = std::make_unique<nlohmann::json>(params != msg.end() && params->is_object() ? std::move(*params)
                                                                                             : nlohmann::json::object());
  return out;
}

}  // namespace automation::cdp
