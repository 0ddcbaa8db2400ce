#include "automation/cdp/page.hpp"

#include <nlohmann/json.hpp>

#include "automation/cdp/browser.hpp"
#include "automation/cdp/network.hpp"
#include "platform/text.hpp"

namespace automation::cdp {
namespace {

using nlohmann::json;

constexpr std::size_t kRecentLoaders = 32;
constexpr std::chrono::milliseconds kCloseWait{10000};
constexpr std::chrono::milliseconds kSameDocumentWait{2000};

void remember(std::vector<std::string>& recent, std::string id) {
  if (id.empty()) return;
  if (recent.size() >= kRecentLoaders) recent.erase(recent.begin());
  recent.push_back(std::move(id));
}

std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string format_ms(std::chrono::milliseconds ms) { return std::to_string(ms.count()); }

// Runs every callback of a list, also when one fails or adds another.
template <typename Handlers, typename... Args>
void run_all(const Handlers& handlers, Args&... args) {
  const std::size_t count = handlers.size();
  for (std::size_t i = 0; i < count && i < handlers.size(); ++i) {
    auto handler = handlers[i];
    try {
      handler(args...);
    } catch (...) {
      // Dropped by the event delivery.
    }
  }
}

}  // namespace

CdpPage::CdpPage(std::weak_ptr<CdpBrowser> browser, std::string target_id, std::string session_id,
                 std::string context_key, std::string url)
    : browser_(std::move(browser)),
      target_id_(std::move(target_id)),
      session_id_(std::move(session_id)),
      context_key_(std::move(context_key)),
      url_(std::move(url)) {}

std::shared_ptr<CdpBrowser> CdpPage::browser_or_throw() const {
  auto browser = browser_.lock();
  if (!browser) throw TargetClosedError("the browser handle is gone");
  return browser;
}

void CdpPage::throw_if_closed() const {
  if (closed_) throw TargetClosedError(closed_why_);
  browser_or_throw()->throw_if_gone();
}

bool CdpPage::dcl_seen(const std::string& loader_id) const {
  return std::find(dcl_loaders_.begin(), dcl_loaders_.end(), loader_id) != dcl_loaders_.end();
}

bool CdpPage::committed(const std::string& loader_id) const {
  return std::find(committed_loaders_.begin(), committed_loaders_.end(), loader_id) != committed_loaders_.end();
}

void CdpPage::goto_url(const std::string& url, const GotoOptions& options) {
  if (options.wait_until != "domcontentloaded")
    throw std::invalid_argument("goto supports wait_until \"domcontentloaded\" only, not \"" + options.wait_until + "\"");
  if (options.timeout < std::chrono::milliseconds(0)) throw std::invalid_argument("goto timeout must be 0 (no limit) or positive");
  auto browser = browser_or_throw();
  throw_if_closed();
  const bool limited = options.timeout > std::chrono::milliseconds(0);
  const auto limit = options.timeout;
  Deadline deadline;
  if (limited) deadline = Clock::now() + limit;
  auto timed_out = [&] {
    return NavigationTimeoutError("Timeout " + format_ms(options.timeout) + "ms exceeded while navigating to \"" + url +
                        "\" (waiting until \"domcontentloaded\")");
  };

  // Observers and lifecycle events must be on before the navigation starts.
  browser->wait_page_setup(session_id_, deadline);
  throw_if_closed();
  Router& router = browser->router();
  std::optional<std::chrono::milliseconds> command_limit = std::chrono::milliseconds(0);
  if (limited) command_limit = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()));
  json answer;
  const std::uint64_t same_document_before = same_document_count_;
  try {
    answer = router.wait(router.send(session_id_, "Page.navigate", {{"url", url}}, command_limit));
  } catch (const TimeoutError&) {
    throw timed_out();
  } catch (const ProtocolError& e) {
    std::throw_with_nested(NavigationError("Navigation to \"" + url + "\" failed: " + platform::peer_text(e.protocol_message()),
                                           url, {}));
  }
  if (std::string error = text_of(answer, "errorText"); !error.empty())
    throw NavigationError("Navigation to \"" + url + "\" failed: " + platform::peer_text(error), url, platform::peer_text(error));
  const std::string loader = text_of(answer, "loaderId");
  // A crashed tab ("Aw, Snap!") takes the navigation with a new renderer,
  // which reports nothing until it is set up as the old one was.
  browser->redo_crashed_page_setup(session_id_, deadline);
  if (loader.empty()) {
    // Same-document: nothing more loads; only its navigation event may still be on the way.
    Deadline soon = Clock::now() + kSameDocumentWait;
    if (deadline && *deadline < *soon) soon = deadline;
    router.pump_until([&] { return closed_ || browser->gone() || same_document_count_ != same_document_before; }, soon);
    throw_if_closed();
    return;
  }

  bool done = router.pump_until(
      [&] {
        if (closed_ || browser->gone() || dcl_seen(loader)) return true;
        // A later navigation that replaced ours (a script redirect) ends the wait at its own DOMContentLoaded.
        return committed(loader) && main_loader_ != loader && dcl_seen(main_loader_);
      },
      deadline);
  if (closed_) throw TargetClosedError(closed_why_);
  browser->throw_if_gone();
  if (!done) throw timed_out();
}

void CdpPage::start_goto(const std::string& url) {
  auto browser = browser_or_throw();
  throw_if_closed();
  // Observers and lifecycle events must be on before the navigation starts:
  // sent first is not enough, the tab may still be paused at its start.
  browser->wait_page_setup(session_id_, Clock::now() + browser->options().page_setup_timeout);
  throw_if_closed();
  started_url_ = url;
  started_navigation_ = browser->router().send(session_id_, "Page.navigate", {{"url", url}}, std::chrono::milliseconds(0));
}

Page::GotoState CdpPage::goto_state(std::string* error) const {
  auto fail = [&](std::string why) {
    if (error) *error = "Navigation to \"" + started_url_ + "\" failed: " + platform::peer_text(why);
    return GotoState::failed;
  };
  if (!started_navigation_) return GotoState::pending;
  if (closed_) return fail(closed_why_);
  auto browser = browser_.lock();
  if (!browser || browser->gone()) return fail("the browser is gone");
  if (!browser->router().answered(started_navigation_)) return GotoState::pending;
  const Call& call = *started_navigation_;
  if (call.state != Call::State::Done || !call.result) return fail(call.error.empty() ? "no answer" : call.error);
  if (std::string failed = text_of(*call.result, "errorText"); !failed.empty()) return fail(failed);
  const std::string loader = text_of(*call.result, "loaderId");
  if (loader.empty() || dcl_seen(loader)) return GotoState::loaded;  // same-document: nothing more loads
  // A later navigation that replaced ours ends at its own DOMContentLoaded.
  if (committed(loader) && main_loader_ != loader && dcl_seen(main_loader_)) return GotoState::loaded;
  return GotoState::pending;
}

void CdpPage::bring_to_front() {
  auto browser = browser_or_throw();
  throw_if_closed();
  browser->router().wait(browser->router().send("", "Target.activateTarget", {{"targetId", target_id_}}));
}

void CdpPage::close() {
  if (closed_) return;
  auto browser = browser_or_throw();
  if (browser->gone()) return;
  try {
    browser->router().wait(browser->router().send("", "Target.closeTarget", {{"targetId", target_id_}}));
  } catch (const TargetClosedError&) {
    // Already going away.
  }
  browser->router().pump_until([&] { return closed_ || browser->gone(); }, Clock::now() + kCloseWait);
}

void CdpPage::close_without_waiting() {
  if (closed_) return;
  auto browser = browser_.lock();
  if (!browser || browser->gone()) return;
  browser->router().send_and_forget("", "Target.closeTarget", {{"targetId", target_id_}});
}

void CdpPage::wait_for_timeout(std::chrono::milliseconds duration) { wait_until(duration, [] { return false; }); }

bool CdpPage::wait_until(std::chrono::milliseconds duration, const std::function<bool()>& done) {
  auto browser = browser_or_throw();
  throw_if_closed();
  Deadline deadline = Clock::now() + std::max(duration, std::chrono::milliseconds(0));
  bool met = false;
  browser->router().pump_until([&] { return (met = done()) || closed_ || browser->gone(); }, deadline);
  // What the events delivered brought counts even when the page went with them.
  if (met) return true;
  throw_if_closed();
  return done();
}

bool CdpPage::busy() {
  if (dialog_open_) return true;
  if (unanswered_ && !browser_or_throw()->router().answered(unanswered_)) return true;
  unanswered_.reset();
  return false;
}

void CdpPage::await_answer(CallPtr call) {
  if (!unanswered_) unanswered_ = std::move(call);
}

Json CdpPage::evaluate(const std::string& function_source, const EvaluateOptions& options) {
  auto browser = browser_or_throw();
  throw_if_closed();
  if (options.timeout < std::chrono::milliseconds(0))
    throw std::invalid_argument("evaluate timeout must be 0 (the default limit) or positive");
  // A dialog holds the tab's scripts, and an unanswered read means it is stuck:
  // asking again would only wait as long once more.
  if (busy())
    throw TimeoutError(dialog_open_ ? "Evaluation not started: the tab shows a dialog"
                                    : "Evaluation not started: the tab has not answered an earlier script yet");
  Router& router = browser->router();
  std::optional<std::chrono::milliseconds> limit;
  if (options.timeout > std::chrono::milliseconds(0)) limit = std::min(router.options().command_timeout, options.timeout);
  // A function is called without arguments; any other expression is its own value.
  std::string expression = "(() => { const f = (\n" + function_source +
                           "\n); return typeof f === 'function' ? f() : f; })()";
  json answer;
  try {
    answer = router.wait(router.send(
        session_id_, "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true},
                                          // Never as if a person acted: that would hand the page a user
                                          // activation, and with it pop-ups the browser would block.
                                          {"userGesture", false}},
        limit));
  } catch (const TimeoutError&) {
    // The script may only be awaiting a promise; a bare expression tells when the tab runs scripts again.
    await_answer(router.send(session_id_, "Runtime.evaluate", {{"expression", "0"}}, std::chrono::milliseconds(0)));
    throw;
  }
  if (auto details = answer.find("exceptionDetails"); details != answer.end() && details->is_object()) {
    std::string text = text_of(*details, "text");
    if (auto ex = details->find("exception"); ex != details->end() && ex->is_object()) {
      std::string description = text_of(*ex, "description");
      if (!description.empty()) text = description;
    }
    throw std::runtime_error("Evaluation failed: " + text);
  }
  auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return nullptr;
  if (auto value = result->find("value"); value != result->end()) return *value;
  return nullptr;  // undefined, or a value JSON cannot hold (NaN, Infinity, -0, bigint)
}

void CdpPage::on_request(RequestHandler handler) {
  request_handlers_.push_back(std::move(handler));
  if (auto browser = browser_.lock(); browser && !closed_)
    browser->request_page_setup(session_id_, CdpBrowser::SetupLevel::Network);
}

void CdpPage::on_frame_navigated(EventHandler handler) {
  navigated_handlers_.push_back(std::move(handler));
  if (auto browser = browser_.lock(); browser && !closed_) browser->request_page_setup(session_id_);
}

void CdpPage::on_close(EventHandler handler) { close_handlers_.push_back(std::move(handler)); }

void CdpPage::on_url_changed(EventHandler handler) { url_changed_handlers_.push_back(std::move(handler)); }

void CdpPage::handle_request(Event& event) {
  if (request_handlers_.empty()) return;
  auto browser = browser_.lock();
  if (!browser) return;
  CdpRequest request(request_fields(std::move(*event.params)), event.session_id, browser->router_handle());
  run_all(request_handlers_, static_cast<Request&>(request));
}

void CdpPage::handle_lifecycle(const json& params) {
  if (text_of(params, "frameId") == target_id_ && text_of(params, "name") == "DOMContentLoaded")
    remember(dcl_loaders_, text_of(params, "loaderId"));
}

void CdpPage::handle_frame_navigated(const json& params) {
  auto frame = params.find("frame");
  if (frame == params.end() || !frame->is_object()) return;
  if (frame->find("parentId") == frame->end()) {
    // A failed load shows the browser's error page; the tab's address is the one it tried.
    std::string unreachable = text_of(*frame, "unreachableUrl");
    url_ = !unreachable.empty() ? std::move(unreachable) : text_of(*frame, "url") + text_of(*frame, "urlFragment");
    main_loader_ = text_of(*frame, "loaderId");
    remember(committed_loaders_, main_loader_);
  }
  run_all(navigated_handlers_);
}

void CdpPage::handle_same_document(const json& params) {
  if (text_of(params, "frameId") == target_id_) {
    url_ = text_of(params, "url");
    ++same_document_count_;
  }
  run_all(navigated_handlers_);
}

void CdpPage::handle_target_info(const json& target_info) {
  std::string url = text_of(target_info, "url");
  if (url.empty() || url == url_) return;
  url_ = std::move(url);
  run_all(url_changed_handlers_);
}

void CdpPage::handle_closed(const std::string& why, bool notify) {
  if (closed_) return;
  closed_ = true;
  closed_why_ = why;
  if (notify) run_all(close_handlers_);
}

}  // namespace automation::cdp
