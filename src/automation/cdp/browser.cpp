#include "automation/cdp/browser.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "automation/cdp/context.hpp"
#include "automation/cdp/glob.hpp"
#include "automation/cdp/network.hpp"
#include "automation/cdp/page.hpp"

namespace automation::cdp {
namespace {

using nlohmann::json;

const json kPageFilter = json::array({{{"type", "page"}, {"exclude", false}}});

std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void ignore_answer(Call&) {}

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
    : options_(options), router_(std::make_shared<Router>(options.router)) {}

CdpBrowser::~CdpBrowser() {
  // Joins the I/O thread before the state its hooks touch goes away.
  router_->close();
}

std::shared_ptr<CdpBrowser> CdpBrowser::connect(const CdpEndpoint& socket_endpoint, const BrowserOptions& options) {
  auto browser = std::make_shared<CdpBrowser>(options);
  browser->open(socket_endpoint);
  return browser;
}

std::shared_ptr<CdpBrowser> CdpBrowser::offline(const BrowserOptions& options) {
  auto browser = std::make_shared<CdpBrowser>(options);
  browser->install_sink();
  browser->connected_ = true;
  return browser;
}

void CdpBrowser::install_sink() {
  contexts_.push_back(std::make_shared<CdpContext>(weak_from_this(), ""));
  router_->set_sink(this);
}

bool CdpBrowser::decode_fast(EventKind kind, std::string_view message, Event& event) {
  if (kind != EventKind::RequestWillBeSent) return false;
  auto fields = std::make_shared<RequestFields>();
  if (!decode_request_event(message, event.session_id, *fields)) return false;
  event.request = std::move(fields);
  return true;
}

void CdpBrowser::open(const CdpEndpoint& socket_endpoint) {
  install_sink();
  router_->open(socket_endpoint);

  // Context ids first: the I/O side files each attached page under its context.
  // The browser answers in order, so this answer is handled (on the I/O thread)
  // before any page that auto-attach announces; no round trip is spent waiting.
  router_->send_io("", "Target.getBrowserContexts", json::object(), [this](Call& call) {
    if (call.state != Call::State::Done) return;
    const json& r = *call.result;
    std::lock_guard lock(io_mu_);
    default_context_id_ = text_of(r, "defaultBrowserContextId");
    if (auto ids = r.find("browserContextIds"); ids != r.end() && ids->is_array())
      for (const auto& id : *ids)
        if (id.is_string() && id.get<std::string>() != default_context_id_) other_context_ids_.push_back(id.get<std::string>());
  });
  // Listing is one message per tab, not a round trip: auto-attach announces every
  // existing page (not paused, not set up: that waits until a page is used) and
  // catches every later one paused at its start.
  auto discover = router_->send("", "Target.setDiscoverTargets", {{"discover", true}, {"filter", kPageFilter}});
  auto attach = router_->send("", "Target.setAutoAttach",
                              {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}, {"filter", kPageFilter}});
  router_->wait(discover);
  router_->wait(attach);
  std::vector<std::string> others;
  {
    std::lock_guard lock(io_mu_);
    others = other_context_ids_;
  }
  for (const std::string& id : others) context_for_key(id);
  connected_ = true;
}

std::string CdpBrowser::context_key_of(const std::string& id) const {
  if (id.empty() || id == default_context_id_) return "";
  if (default_context_id_.empty() &&
      std::find(other_context_ids_.begin(), other_context_ids_.end(), id) == other_context_ids_.end())
    return "";  // the browser did not name its default context: whatever is not another one is it
  return id;
}

json CdpBrowser::network_enable_params() const {
  return {{"maxPostDataSize", options_.max_post_data_size}, {"maxResourceBufferSize", options_.max_resource_buffer_size}};
}

json CdpBrowser::fetch_enable_params(const std::string& context_key) const {
  json patterns = json::array();
  if (auto it = route_globs_.find(context_key); it != route_globs_.end()) {
    for (const std::string& glob : it->second)
      for (const std::string& p : glob_to_url_patterns(glob)) patterns.push_back({{"urlPattern", p}, {"requestStage", "Request"}});
  }
  return {{"patterns", std::move(patterns)}};
}

void CdpBrowser::start_setup(const std::string& sid, SessionInfo& info, SetupLevel level) {
  const bool want_page = level == SetupLevel::Page && !info.page_sent;
  const bool want_network = !info.network_sent;
  if (!want_page && !want_network) return;
  // Pipelined: the session runs them in order. For a paused page the resume
  // goes last, so its first request and navigation find everything enabled.
  std::vector<std::pair<const char*, json>> commands;
  if (want_page) {
    commands.emplace_back("Page.enable", json::object());
    commands.emplace_back("Page.setLifecycleEventsEnabled", json{{"enabled", true}});
    info.page_sent = true;
  }
  if (want_network) {
    commands.emplace_back("Network.enable", network_enable_params());
    if (!info.children_on)
      commands.emplace_back("Target.setAutoAttach",
                            json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
    info.children_on = true;
    if (route_globs_.count(info.context_key) && !info.fetch_on) {
      commands.emplace_back("Fetch.enable", fetch_enable_params(info.context_key));
      info.fetch_on = true;
    }
    info.network_sent = true;
  }
  if (info.waiting) commands.emplace_back("Runtime.runIfWaitingForDebugger", json::object());
  // The session answers in order: the last answer means all of it is in place.
  auto on_last = [this, sid, want_page, want_network](Call&) {
    {
      std::lock_guard lock(io_mu_);
      if (auto it = sessions_.find(sid); it != sessions_.end()) {
        if (want_page) it->second.page_ready = true;
        if (want_network) it->second.network_ready = true;
        it->second.waiting = false;
      }
    }
    router_->wake();
  };
  for (std::size_t k = 0; k < commands.size(); ++k)
    router_->send_io(sid, commands[k].first, commands[k].second,
                     k + 1 == commands.size() ? std::function<void(Call&)>(on_last) : ignore_answer,
                     options_.page_setup_timeout);
}

void CdpBrowser::start_child_setup(const std::string& sid, SessionInfo& info) {
  info.network_sent = true;
  auto t = options_.page_setup_timeout;
  router_->send_io(sid, "Network.enable", network_enable_params(), ignore_answer, t);
  if (route_globs_.count(info.context_key)) {
    router_->send_io(sid, "Fetch.enable", fetch_enable_params(info.context_key), ignore_answer, t);
    info.fetch_on = true;
  }
  router_->send_io(sid, "Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                   ignore_answer, t);
  info.children_on = true;
  router_->send_io(
      sid, "Runtime.runIfWaitingForDebugger", json::object(),
      [this, sid](Call&) {
        std::lock_guard lock(io_mu_);
        if (auto it = sessions_.find(sid); it != sessions_.end()) {
          it->second.network_ready = true;
          it->second.waiting = false;
        }
      },
      t);
}

bool CdpBrowser::on_attached(Event& event) {
  const json& p = *event.params;
  const std::string sid = text_of(p, "sessionId");
  auto ti_it = p.find("targetInfo");
  if (sid.empty() || ti_it == p.end() || !ti_it->is_object()) return false;
  const json& ti = *ti_it;
  auto waiting_it = p.find("waitingForDebugger");
  const bool waiting = waiting_it != p.end() && waiting_it->is_boolean() && waiting_it->get<bool>();
  const std::string type = text_of(ti, "type");
  const std::string tid = text_of(ti, "targetId");

  std::unique_lock lock(io_mu_);
  SessionInfo info;
  info.target_id = tid;
  info.type = type;
  info.waiting = waiting;
  if (event.session_id.empty()) {
    if (type != "page") {
      lock.unlock();
      if (waiting) router_->send_and_forget(sid, "Runtime.runIfWaitingForDebugger", json::object());
      return false;
    }
    info.is_page = true;
    info.root_session = sid;
    info.root_target = tid;
    info.context_key = context_key_of(text_of(ti, "browserContextId"));
    auto& stored = sessions_[sid] = std::move(info);
    page_session_of_target_[tid] = sid;
    if (waiting) {
      start_setup(sid, stored, SetupLevel::Page);
    } else if (route_globs_.count(stored.context_key)) {
      // Not used yet, but the context's routes cover it already.
      router_->send_io(sid, "Fetch.enable", fetch_enable_params(stored.context_key), ignore_answer, options_.page_setup_timeout);
      router_->send_io(sid, "Target.setAutoAttach",
                       {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, ignore_answer,
                       options_.page_setup_timeout);
      stored.fetch_on = stored.children_on = true;
    }
    event.target_id = tid;
    return true;
  }
  auto parent = sessions_.find(event.session_id);
  if (parent == sessions_.end()) {
    lock.unlock();
    if (waiting) router_->send_and_forget(sid, "Runtime.runIfWaitingForDebugger", json::object());
    return false;
  }
  // A frame in another process (or a worker) of a page: its traffic is the page's.
  info.root_session = parent->second.root_session;
  info.root_target = parent->second.root_target;
  info.context_key = parent->second.context_key;
  auto& stored = sessions_[sid] = std::move(info);
  start_child_setup(sid, stored);
  return false;
}

bool CdpBrowser::on_io_event(Event& event) {
  const EventKind kind = event.kind;
  json& p = *event.params;
  if (kind == EventKind::AttachedToTarget) return on_attached(event);

  if (kind == EventKind::DetachedFromTarget) {
    const std::string sid = text_of(p, "sessionId");
    bool page = false;
    {
      std::lock_guard lock(io_mu_);
      auto it = sessions_.find(sid);
      if (it == sessions_.end()) return false;
      page = it->second.is_page;
      event.target_id = it->second.target_id;
      if (page) page_session_of_target_.erase(it->second.target_id);
      sessions_.erase(it);
    }
    event.ends_session = sid;
    event.end_reason = "the target detached";
    return page;
  }

  if (kind == EventKind::TargetDestroyed || kind == EventKind::TargetCrashed) {
    const std::string tid = text_of(p, "targetId");
    std::string sid;
    {
      std::lock_guard lock(io_mu_);
      auto it = page_session_of_target_.find(tid);
      if (it == page_session_of_target_.end()) return false;
      sid = it->second;
    }
    event.ends_session = sid;
    event.end_reason = kind == EventKind::TargetCrashed ? "the target crashed" : "the target was closed";
    event.target_id = tid;
    return true;
  }

  if (kind == EventKind::InspectorTargetCrashed || kind == EventKind::InspectorDetached) {
    {
      std::lock_guard lock(io_mu_);
      auto it = sessions_.find(event.session_id);
      if (it == sessions_.end() || !it->second.is_page) return false;
      event.target_id = it->second.target_id;
    }
    event.ends_session = event.session_id;
    event.end_reason = kind == EventKind::InspectorTargetCrashed ? "the target crashed" : "the target detached";
    return true;
  }

  if (kind == EventKind::TargetInfoChanged) {
    auto ti = p.find("targetInfo");
    if (ti == p.end() || !ti->is_object() || text_of(*ti, "type") != "page") return false;
    event.target_id = text_of(*ti, "targetId");
    return true;
  }

  std::unique_lock lock(io_mu_);
  auto it = sessions_.find(event.session_id);
  if (it == sessions_.end()) {
    if (kind == EventKind::RequestPaused && !event.session_id.empty()) {
      lock.unlock();
      router_->send_and_forget(event.session_id, "Fetch.continueRequest", {{"requestId", text_of(p, "requestId")}});
    }
    return false;  // a session we do not know
  }
  const SessionInfo& info = it->second;
  event.target_id = info.root_target;

  if (kind == EventKind::RequestPaused) {
    auto req = p.find("request");
    std::string url = req != p.end() && req->is_object() ? text_of(*req, "url") + text_of(*req, "urlFragment") : std::string();
    bool matched = false;
    if (auto globs = route_globs_.find(info.context_key); globs != route_globs_.end())
      for (const std::string& glob : globs->second) matched = matched || glob_matches(glob, url);
    if (matched) return true;
    // The browser's pattern is looser than the glob: let the rest through at once.
    lock.unlock();
    router_->send_and_forget(event.session_id, "Fetch.continueRequest", {{"requestId", text_of(p, "requestId")}});
    return false;
  }
  switch (kind) {
    case EventKind::LifecycleEvent:
      return info.is_page && text_of(p, "name") == "DOMContentLoaded";
    case EventKind::FrameNavigated:
    case EventKind::NavigatedWithinDocument:
    case EventKind::DialogOpening:
    case EventKind::DialogClosed:
      return info.is_page;
    case EventKind::RequestWillBeSent:
      return true;
    default:
      return false;
  }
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
    std::string key;
    {
      std::lock_guard lock(io_mu_);
      key = context_key_of(text_of(ti, "browserContextId"));
    }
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
  std::lock_guard lock(io_mu_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) start_setup(session_id, it->second, level);
}

void CdpBrowser::wait_page_setup(const std::string& session_id, Deadline deadline, SetupLevel level) {
  request_page_setup(session_id, level);
  router_->pump_until(
      [&] {
        if (router_->lost()) return true;
        std::lock_guard lock(io_mu_);
        auto it = sessions_.find(session_id);
        return it == sessions_.end() ||
               (it->second.network_ready && (level == SetupLevel::Network || it->second.page_ready));
      },
      deadline);
}

void CdpBrowser::enable_route_glob(const std::string& context_key, const std::string& glob) {
  std::vector<CallPtr> calls;
  {
    std::lock_guard lock(io_mu_);
    route_globs_[context_key].push_back(glob);
    json params = fetch_enable_params(context_key);
    for (auto& [sid, info] : sessions_) {
      if (info.context_key != context_key) continue;
      calls.push_back(router_->send(sid, "Fetch.enable", params, options_.page_setup_timeout));
      info.fetch_on = true;
      if (!info.children_on) {
        // Frames in other processes must be intercepted too. A tab that shows a
        // dialog or is stuck in a script answers this only once it runs again:
        // nobody waits for it.
        router_->send_io(sid, "Target.setAutoAttach",
                         {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, ignore_answer,
                         options_.page_setup_timeout);
        info.children_on = true;
      }
    }
  }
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
  {
    std::lock_guard lock(io_mu_);
    other_context_ids_.push_back(id);
  }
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
    std::vector<std::string> paused;
    {
      std::lock_guard lock(io_mu_);
      for (auto& [sid, info] : sessions_)
        if (info.waiting) paused.push_back(sid);
    }
    for (const std::string& sid : paused) router_->send_and_forget(sid, "Runtime.runIfWaitingForDebugger", json::object());
    for (Event& e : router_->take_queued_events())
      if (e.kind == EventKind::RequestPaused)
        router_->send_and_forget(e.session_id, "Fetch.continueRequest", {{"requestId", text_of(*e.params, "requestId")}});
    // Detaching every session ends interception and releases any target still waiting.
    router_->send_and_forget("", "Target.setAutoAttach", {{"autoAttach", false}, {"waitForDebuggerOnStart", false}});
    router_->send_and_forget("", "Target.setDiscoverTargets", {{"discover", false}});
  }
  router_->close();
  // No callbacks run after the caller stopped the client.
  bool was_connected = std::exchange(connected_, false);
  mark_gone("the client was stopped");
  connected_ = was_connected;
}

}  // namespace automation::cdp
