#include "automation/cdp/browser.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "automation/cdp/context.hpp"
#include "automation/cdp/page.hpp"

namespace automation::cdp {
namespace {

using nlohmann::json;

const json kPageFilter = json::array({{{"type", "page"}, {"exclude", false}}});

std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}


class BrowserCdpSession final : public CdpSession {
 public:
  explicit BrowserCdpSession(std::weak_ptr<CdpBrowser> browser) : browser_(std::move(browser)) {}
  Json send(const std::string& method) override { return send(method, json::object()); }
  Json send(const std::string& method, const Json& params) override {
    auto browser = browser_.lock();
    if (!browser) throw TargetClosedError("the browser handle is gone");
    browser->throw_if_gone();
    auto call = browser->router().send("", method, params);
    // Read from the call, not its state: the I/O thread may already have
    // completed it with the dropped socket.
    const bool sent = call->sent;
    try {
      return browser->router().wait(call);
    } catch (const TargetClosedError&) {
      // The browser drops the socket as it shuts down: that is the success of this command.
      if (sent && method == "Browser.close") return json::object();
      throw;
    }
  }

 private:
  std::weak_ptr<CdpBrowser> browser_;
};

}  // namespace

CdpBrowser::CdpBrowser(const BrowserOptions& options)
    : options_(options), router_(std::make_shared<Router>(options.router)), targets_(*router_, options_) {}

CdpBrowser::~CdpBrowser() {
  // Joins the I/O thread before the state its hooks touch goes away.
  router_->close();
}

std::shared_ptr<CdpBrowser> CdpBrowser::connect(const CdpEndpoint& socket_endpoint, const BrowserOptions& options) {
  auto browser = std::make_shared<CdpBrowser>(options);
  browser->open(socket_endpoint);
  return browser;
}

void CdpBrowser::install_sink() {
  contexts_.push_back(std::make_shared<CdpContext>(weak_from_this(), ""));
  router_->set_sink(this);
}

bool CdpBrowser::on_io_event(Event& event) { return targets_.on_io_event(event); }

void CdpBrowser::open(const CdpEndpoint& socket_endpoint) {
  install_sink();
  router_->open(socket_endpoint);

  // Context ids first: the I/O side files each attached page under its context.
  // The browser answers in order, so this answer is handled (on the I/O thread)
  // before any page that auto-attach announces; no round trip is spent waiting.
  if (options_.only_own_tabs) {
    // Nothing announces a page before the contexts are known: no round trip saved by not waiting.
    targets_.learn_contexts(router_->wait(router_->send("", "Target.getBrowserContexts", json::object())));
    for (const std::string& id : targets_.other_context_ids()) context_for_key(id);
    connected_ = true;
    return;
  }
  router_->send_io("", "Target.getBrowserContexts", json::object(), [this](Call& call) {
    if (call.state != Call::State::Done) return;
    targets_.learn_contexts(*call.result);
  });
  // Listing is one message per tab, not a round trip: auto-attach announces every
  // existing page (not paused, not set up: that waits until a page is used) and
  // catches every later one paused at its start.
  auto discover = router_->send("", "Target.setDiscoverTargets", {{"discover", true}, {"filter", kPageFilter}});
  auto attach = router_->send("", "Target.setAutoAttach",
                              {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}, {"filter", kPageFilter}});
  router_->wait(discover);
  router_->wait(attach);
  for (const std::string& id : targets_.other_context_ids()) context_for_key(id);
  connected_ = true;
}

void CdpBrowser::dispatch(Event& event) {
  const EventKind kind = event.kind;
  const json& p = *event.params;
  if (kind == EventKind::ConnectionLost) {
    mark_gone(router_->lost_reason());
    return;
  }
  if (kind == EventKind::AttachedToTarget) {
    const json& ti = p.at("targetInfo");
    const std::string key = targets_.context_key_of(text_of(ti, "browserContextId"));
    auto page = std::make_shared<CdpPage>(weak_from_this(), event.target_id, text_of(p, "sessionId"), key, text_of(ti, "url"));
    pages_[event.target_id] = page;
    context_for_key(key)->add_page(page, connected_);
    return;
  }
  auto it = pages_.find(event.target_id);
  if (it == pages_.end()) {
    if (kind == EventKind::RequestPaused)
      router_->send_and_forget(event.session_id, "Fetch.continueRequest", {{"requestId", text_of(p, "requestId")}});
    return;
  }
  std::shared_ptr<CdpPage> page = it->second;
  switch (kind) {
    case EventKind::RequestWillBeSent:
      return page->handle_request(event);
    case EventKind::LifecycleEvent:
      return page->handle_lifecycle(p);
    case EventKind::FrameNavigated:
      return page->handle_frame_navigated(p);
    case EventKind::NavigatedWithinDocument:
      return page->handle_same_document(p);
    case EventKind::RequestPaused:
      return context_for_key(page->context_key())->handle_paused_request(p, event.session_id);
    case EventKind::TargetInfoChanged:
      return page->handle_target_info(p.at("targetInfo"));
    case EventKind::DialogOpening:
    case EventKind::DialogClosed:
      return page->handle_dialog(kind == EventKind::DialogOpening);
    default: {
      // Detached, destroyed or crashed.
      pages_.erase(it);
      context_for_key(page->context_key())->remove_page(*page);
      const bool crashed = kind == EventKind::TargetCrashed || kind == EventKind::InspectorTargetCrashed;
      page->handle_closed(crashed ? "the page crashed" : "the page was closed", true);
    }
  }
}

void CdpBrowser::mark_gone(const std::string& why) {
  if (gone_) return;
  gone_ = true;
  gone_why_ = why;
  auto pages = std::exchange(pages_, {});
  for (auto& [tid, page] : pages) {
    context_for_key(page->context_key())->remove_page(*page);
    page->handle_closed(why, connected_);
  }
}

void CdpBrowser::throw_if_gone() const {
  if (gone_) throw TargetClosedError(gone_why_);
  if (router_->lost()) throw TargetClosedError(router_->lost_reason());
}

std::string CdpBrowser::create_target(const json& params) {
  targets_.begin_create();
  std::string target;
  try {
    json answer = router_->wait(router_->send("", "Target.createTarget", params));
    target = text_of(answer, "targetId");
  } catch (...) {
    targets_.end_create("");
    throw;
  }
  targets_.end_create(target);
  // Without auto-attach the new tab is attached by itself; the set-up starts as its attach event arrives.
  if (options_.only_own_tabs && !target.empty())
    router_->wait(router_->send("", "Target.attachToTarget", {{"targetId", target}, {"flatten", true}}));
  return target;
}

void CdpBrowser::attach_listed_pages(const std::string& context_key) {
  if (!options_.only_own_tabs) return;
  throw_if_gone();
  json answer = router_->wait(router_->send("", "Target.getTargets", json::object()));
  std::vector<CallPtr> attaches;
  std::vector<std::string> targets;
  if (auto infos = answer.find("targetInfos"); infos != answer.end() && infos->is_array()) {
    for (const json& info : *infos) {
      if (!info.is_object() || text_of(info, "type") != "page") continue;
      const std::string target = text_of(info, "targetId");
      if (target.empty() || page_for_target(target) ||
          targets_.context_key_of(text_of(info, "browserContextId")) != context_key)
        continue;
      attaches.push_back(router_->send("", "Target.attachToTarget", {{"targetId", target}, {"flatten", true}}));
      targets.push_back(target);
    }
  }
  for (std::size_t k = 0; k < attaches.size(); ++k) {
    try {
      router_->wait(attaches[k]);
    } catch (const ProtocolError&) {
      targets[k].clear();  // closed since the listing: simply not there
    }
  }
  // The attach event comes before its answer; the wait is only for a browser that orders them otherwise.
  router_->pump_until(
      [&] {
        return gone() || std::all_of(targets.begin(), targets.end(),
                                     [&](const std::string& t) { return t.empty() || page_for_target(t); });
      },
      Clock::now() + options_.page_work_timeout);
}

std::shared_ptr<CdpContext> CdpBrowser::context_for_key(const std::string& key) {
  for (auto& c : contexts_)
    if (c->key() == key) return c;
  contexts_.push_back(std::make_shared<CdpContext>(weak_from_this(), key));
  return contexts_.back();
}

std::shared_ptr<CdpPage> CdpBrowser::page_for_target(const std::string& target_id) const {
  auto it = pages_.find(target_id);
  return it == pages_.end() ? nullptr : it->second;
}

void CdpBrowser::request_page_setup(const std::string& session_id, SetupLevel level) {
  targets_.request_setup(session_id, level);
}

void CdpBrowser::wait_page_setup(const std::string& session_id, Deadline deadline, SetupLevel level) {
  targets_.request_setup(session_id, level);
  router_->pump_until([&] { return router_->lost() || targets_.setup_done(session_id, level); }, deadline);
}

bool CdpBrowser::redo_crashed_page_setup(const std::string& session_id, Deadline deadline) {
  if (!targets_.redo_crashed_setup(session_id)) return false;
  router_->pump_until([&] { return router_->lost() || targets_.setup_done(session_id, SetupLevel::Page); }, deadline);
  return true;
}

void CdpBrowser::enable_route_glob(const std::string& context_key, const std::string& glob) {
  const std::vector<CallPtr> calls = targets_.enable_route_glob(context_key, glob);
  // The interception itself is the browser's: confirmed at once, but no tab holds the caller long.
  const Clock::time_point give_up = Clock::now() + options_.page_work_timeout;
  for (auto& call : calls) {
    try {
      router_->wait(call, give_up);
    } catch (const std::exception&) {
      // A session that went away or never answers does not make the route fail.
    }
  }
}

std::vector<BrowserContextPtr> CdpBrowser::contexts() {
  throw_if_gone();
  return {contexts_.begin(), contexts_.end()};
}

BrowserContextPtr CdpBrowser::new_context() {
  throw_if_gone();
  json r = router_->wait(router_->send("", "Target.createBrowserContext", json::object()));
  std::string id = text_of(r, "browserContextId");
  targets_.add_context(id);
  return context_for_key(id);
}

std::shared_ptr<CdpSession> CdpBrowser::new_browser_cdp_session() {
  throw_if_gone();
  return std::make_shared<BrowserCdpSession>(weak_from_this());
}

void CdpBrowser::close() {
  if (!gone_ && !router_->lost()) {
    BrowserCdpSession(weak_from_this()).send("Browser.close");
  }
  router_->close();
  mark_gone("the browser has been closed");
}

void CdpBrowser::disconnect() {
  if (!router_->lost()) {
    for (const std::string& sid : targets_.paused_sessions()) router_->send_and_forget(sid, "Runtime.runIfWaitingForDebugger", json::object());
    for (Event& e : router_->take_queued_events())
      if (e.kind == EventKind::RequestPaused)
        router_->send_and_forget(e.session_id, "Fetch.continueRequest", {{"requestId", text_of(*e.params, "requestId")}});
    if (!options_.only_own_tabs) {
      // Detaching every session ends interception and releases any target still waiting.
      router_->send_and_forget("", "Target.setAutoAttach", {{"autoAttach", false}, {"waitForDebuggerOnStart", false}});
      router_->send_and_forget("", "Target.setDiscoverTargets", {{"discover", false}});
    }
  }
  router_->close();
  // No callbacks run after the caller stopped the client.
  bool was_connected = std::exchange(connected_, false);
  mark_gone("the client was stopped");
  connected_ = was_connected;
}

}  // namespace automation::cdp
