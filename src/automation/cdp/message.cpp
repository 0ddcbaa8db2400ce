#include "automation/cdp/message.hpp"

#include <nlohmann/json.hpp>

#include "automation/cdp/json_reader.hpp"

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

// The keys of a request event a request handle reads (network.cpp); the rest
// (the initiator's stack, a redirect's response, timings) is never built.
bool request_event_key(int depth, const std::string& key) {
  switch (depth) {
    case 2:  // params
      return key == "requestId" || key == "request";
    case 3:  // params.request
      return key == "url" || key == "urlFragment" || key == "headers" || key == "postData" || key == "postDataEntries" ||
             key == "hasPostData";
    default:
      return true;
  }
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
  JsonReadOptions read;
  if (const auto id = leading_id(text); id && !leading && filter_for) read.keep_key = filter_for(*id);
  if (leading && event_kind(*leading) == EventKind::RequestWillBeSent) read.keep_key = request_event_key;
  // Page text may hold a lone surrogate, which JavaScript allows and JSON
  // parsers refuse; read it as U+FFFD rather than losing the whole message
  // (and with it the answer a call is waiting for).
  const std::optional<std::string> repaired = without_lone_surrogates(text);
  std::optional<nlohmann::json> read_message = read_json(repaired ? std::string_view(*repaired) : text, read);
  if (!read_message || !read_message->is_object()) return out;  // malformed input is skipped, never fatal
  nlohmann::json& msg = *read_message;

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
