#pragma once
// One CDP message from the browser, decoded once: an answer to a command (by
// its id), or an event the client reads (by its method); anything else is
// skipped. Decoding runs on the I/O thread and never throws.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace automation::cdp {

// JSON text with every escaped lone UTF-16 surrogate ("\ud800" without its
// pair) replaced by "\uFFFD"; everything else is kept as it stands.
std::string replace_lone_surrogates(std::string_view text);
// The same, or nullopt when the text has no lone surrogate (nothing copied).
std::optional<std::string> without_lone_surrogates(std::string_view text);

// The events the client reads, named once from the method on the I/O thread.
// Every other event is dropped before it is decoded.
enum class EventKind : std::uint8_t {
  Other,
  RequestWillBeSent,         // Network.requestWillBeSent
  LifecycleEvent,            // Page.lifecycleEvent
  RequestPaused,             // Fetch.requestPaused
  FrameNavigated,            // Page.frameNavigated
  NavigatedWithinDocument,   // Page.navigatedWithinDocument
  AttachedToTarget,          // Target.attachedToTarget
  DetachedFromTarget,        // Target.detachedFromTarget
  TargetDestroyed,           // Target.targetDestroyed
  TargetCrashed,             // Target.targetCrashed
  TargetInfoChanged,         // Target.targetInfoChanged
  InspectorTargetCrashed,    // Inspector.targetCrashed
  InspectorDetached,         // Inspector.detached
  DialogOpening,             // Page.javascriptDialogOpening
  DialogClosed,              // Page.javascriptDialogClosed
  ConnectionLost,            // queued by the router itself when the socket is gone
};
// The kind of a method name; Other for any the client does not read.
EventKind event_kind(std::string_view method);

struct Event {
  std::uint64_t seq = 0;
  EventKind kind = EventKind::Other;
  std::string session_id;  // the session it came on; "" for the browser session
  std::string target_id;   // filled in by the sink's I/O half: the page it belongs to
  std::unique_ptr<nlohmann::json> params;  // always set: an object
  // Set by the sink's I/O half when the event ends a session: its pending calls fail
  // right after the event is queued, so a waiter sees the event before its error.
  std::string ends_session;
  std::string end_reason;
  Event();
  ~Event();
  Event(Event&&) noexcept;
  Event& operator=(Event&&) noexcept;
};

// Which object keys of an answer to keep, at their depth (1 for the
// message's own keys); an empty filter keeps every key.
using AnswerKeyFilter = std::function<bool(int depth, const std::string& key)>;

struct Answer {
  std::int64_t id = 0;
  bool failed = false;       // an error answer: error_code and error
  bool target_gone = false;  // its text says the session or target is gone
  int error_code = 0;
  std::string error;
  std::unique_ptr<nlohmann::json> result;  // when not failed
  Answer();
  ~Answer();
  Answer(Answer&&) noexcept;
  Answer& operator=(Answer&&) noexcept;
};

struct Message {
  std::optional<Answer> answer;  // at most one of the two
  std::optional<Event> event;
};

// `filter_for(id)` gives the key filter of the command that answer `id` is for.
Message decode_message(std::string_view text, const std::function<AnswerKeyFilter(std::int64_t id)>& filter_for);

}  // namespace automation::cdp
