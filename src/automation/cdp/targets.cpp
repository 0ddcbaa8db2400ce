#include "automation/cdp/targets.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "automation/cdp/glob.hpp"

namespace automation::cdp {
namespace {

using nlohmann::json;

std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void ignore_answer(Call&) {}

// Chromium's answer to a command for a renderer that has crashed.
constexpr const char* kTargetCrashed = "Target crashed";

}  // namespace

json AttachedTargets::network_enable_params() const {
  return {{"maxPostDataSize", options_.max_post_data_size}, {"maxResourceBufferSize", options_.max_resource_buffer_size}};
}

json AttachedTargets::fetch_enable_params(const std::string& context_key) const {
  json patterns = json::array();
  if (auto it = route_globs_.find(context_key); it != route_globs_.end()) {
    for (const std::string& glob : it->second)
      for (const std::string& p : glob_to_url_patterns(glob)) patterns.push_back({{"urlPattern", p}, {"requestStage", "Request"}});
  }
  return {{"patterns", std::move(patterns)}};
}

void AttachedTargets::start_setup(const std::string& sid, Attachment& info, SetupLevel level) {
  const bool want_page = level == SetupLevel::Page && info.page == Attachment::Stage::not_sent;
  const bool want_network = info.network == Attachment::Stage::not_sent;
  if (!want_page && !want_network) return;
  // Pipelined: the session runs them in order. For a paused page the resume
  // goes last, so its first request and navigation find everything enabled.
  std::vector<std::pair<const char*, json>> commands;
  if (want_page) {
    commands.emplace_back("Page.enable", json::object());
    commands.emplace_back("Page.setLifecycleEventsEnabled", json{{"enabled", true}});
    info.page = Attachment::Stage::sent;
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
    info.network = Attachment::Stage::sent;
  }
  if (info.waiting) commands.emplace_back("Runtime.runIfWaitingForDebugger", json::object());
  auto note_crash = [this, sid](Call& call) {
    if (call.state != Call::State::Failed || call.error.find(kTargetCrashed) == std::string::npos) return;
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(sid); it != sessions_.end()) it->second.crashed = true;
  };
  // The session answers in order: the last answer means all of it is in place.
  auto on_last = [this, sid, want_page, want_network, note_crash](Call& call) {
    note_crash(call);
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(sid); it != sessions_.end()) {
        if (want_page) it->second.page = Attachment::Stage::ready;
        if (want_network) it->second.network = Attachment::Stage::ready;
        it->second.waiting = false;
      }
    }
    router_.wake();
  };
  for (std::size_t k = 0; k < commands.size(); ++k)
    router_.send_io(sid, commands[k].first, commands[k].second,
                     k + 1 == commands.size() ? std::function<void(Call&)>(on_last) : note_crash,
                     options_.page_setup_timeout);
}

bool AttachedTargets::redo_crashed_setup(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || !it->second.crashed) return false;
  Attachment& info = it->second;
  info.crashed = false;
  info.page = Attachment::Stage::not_sent;
  info.network = Attachment::Stage::not_sent;
  info.fetch_on = false;
  start_setup(session_id, info, SetupLevel::Page);
  return true;
}

void AttachedTargets::start_child_setup(const std::string& sid, Attachment& info) {
  info.network = Attachment::Stage::sent;
  auto t = options_.page_setup_timeout;
  router_.send_io(sid, "Network.enable", network_enable_params(), ignore_answer, t);
  if (route_globs_.count(info.context_key)) {
    router_.send_io(sid, "Fetch.enable", fetch_enable_params(info.context_key), ignore_answer, t);
    info.fetch_on = true;
  }
  router_.send_io(sid, "Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                   ignore_answer, t);
  info.children_on = true;
  router_.send_io(
      sid, "Runtime.runIfWaitingForDebugger", json::object(),
      [this, sid](Call&) {
        std::lock_guard lock(mu_);
        if (auto it = sessions_.find(sid); it != sessions_.end()) {
          it->second.network = Attachment::Stage::ready;
          it->second.waiting = false;
        }
      },
      t);
}

bool AttachedTargets::on_attached(Event& event) {
  const json& p = *event.params;
  const std::string sid = text_of(p, "sessionId");
  auto ti_it = p.find("targetInfo");
  if (sid.empty() || ti_it == p.end() || !ti_it->is_object()) return false;
  const json& ti = *ti_it;
  auto waiting_it = p.find("waitingForDebugger");
  const bool waiting = waiting_it != p.end() && waiting_it->is_boolean() && waiting_it->get<bool>();
  const std::string type = text_of(ti, "type");
  const std::string tid = text_of(ti, "targetId");

  std::unique_lock lock(mu_);
  Attachment info;
  info.target_id = tid;
  info.type = type;
  info.waiting = waiting;
  if (event.session_id.empty()) {
    if (type != "page") {
      lock.unlock();
      if (waiting) router_.send_and_forget(sid, "Runtime.runIfWaitingForDebugger", json::object());
      return false;
    }
    info.is_page = true;
    info.root_session = sid;
    info.root_target = tid;
    info.context_key = context_key_of_locked(text_of(ti, "browserContextId"));
    auto& stored = sessions_[sid] = std::move(info);
    page_session_of_target_[tid] = sid;
    const bool own = own_targets_.count(tid) > 0;
    const bool wanted = watched_contexts_.count(stored.context_key) || route_globs_.count(stored.context_key) || own;
    if ((waiting && wanted) || own) {
      // Ours, attached by itself (not paused): set up before its first navigation all the same.
      start_setup(sid, stored, SetupLevel::Page);
    } else if (waiting && creating_ > 0) {
      stored.held = true;  // perhaps the tab being created: end_create() tells
    } else if (waiting) {
      // Someone else's tab: nothing of it is watched, so it runs at once.
      stored.waiting = false;
      router_.send_and_forget(sid, "Runtime.runIfWaitingForDebugger", json::object());
    } else if (route_globs_.count(stored.context_key)) {
      // Not used yet, but the context's routes cover it already.
      router_.send_io(sid, "Fetch.enable", fetch_enable_params(stored.context_key), ignore_answer, options_.page_setup_timeout);
      router_.send_io(sid, "Target.setAutoAttach",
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
    if (waiting) router_.send_and_forget(sid, "Runtime.runIfWaitingForDebugger", json::object());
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

bool AttachedTargets::on_io_event(Event& event) {
  const EventKind kind = event.kind;
  json& p = *event.params;
  if (kind == EventKind::AttachedToTarget) return on_attached(event);

  if (kind == EventKind::DetachedFromTarget) {
    const std::string sid = text_of(p, "sessionId");
    bool page = false;
    {
      std::lock_guard lock(mu_);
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
      std::lock_guard lock(mu_);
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
      std::lock_guard lock(mu_);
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

  std::unique_lock lock(mu_);
  auto it = sessions_.find(event.session_id);
  if (it == sessions_.end()) {
    if (kind == EventKind::RequestPaused && !event.session_id.empty()) {
      lock.unlock();
      router_.send_and_forget(event.session_id, "Fetch.continueRequest", {{"requestId", text_of(p, "requestId")}});
    }
    return false;  // a session we do not know
  }
  const Attachment& info = it->second;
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
    router_.send_and_forget(event.session_id, "Fetch.continueRequest", {{"requestId", text_of(p, "requestId")}});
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

std::string AttachedTargets::context_key_of_locked(const std::string& id) const {
  if (id.empty() || id == default_context_id_) return "";
  if (default_context_id_.empty() &&
      std::find(other_context_ids_.begin(), other_context_ids_.end(), id) == other_context_ids_.end())
    return "";  // the browser did not name its default context: whatever is not another one is it
  return id;
}

void AttachedTargets::request_setup(const std::string& session_id, SetupLevel level) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) start_setup(session_id, it->second, level);
}

std::vector<CallPtr> AttachedTargets::enable_route_glob(const std::string& context_key, const std::string& glob) {
  std::vector<CallPtr> calls;
  {
    std::lock_guard lock(mu_);
    route_globs_[context_key].push_back(glob);
    json params = fetch_enable_params(context_key);
    for (auto& [sid, info] : sessions_) {
      if (info.context_key != context_key) continue;
      calls.push_back(router_.send(sid, "Fetch.enable", params, options_.page_setup_timeout));
      info.fetch_on = true;
      if (!info.children_on) {
        // Frames in other processes must be intercepted too. A tab that shows a
        // dialog or is stuck in a script answers this only once it runs again:
        // nobody waits for it.
        router_.send_io(sid, "Target.setAutoAttach",
                         {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, ignore_answer,
                         options_.page_setup_timeout);
        info.children_on = true;
      }
    }
  }
  return calls;
}

void AttachedTargets::learn_contexts(const json& r) {
  std::lock_guard lock(mu_);
  default_context_id_ = text_of(r, "defaultBrowserContextId");
  if (auto ids = r.find("browserContextIds"); ids != r.end() && ids->is_array())
    for (const auto& id : *ids)
      if (id.is_string() && id.get<std::string>() != default_context_id_) other_context_ids_.push_back(id.get<std::string>());
}

std::vector<std::string> AttachedTargets::other_context_ids() const {
  std::lock_guard lock(mu_);
  return other_context_ids_;
}

void AttachedTargets::add_context(const std::string& id) {
  std::lock_guard lock(mu_);
  other_context_ids_.push_back(id);
}

std::string AttachedTargets::context_key_of(const std::string& id) const {
  std::lock_guard lock(mu_);
  return context_key_of_locked(id);
}

bool AttachedTargets::setup_done(const std::string& session_id, SetupLevel level) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() || (it->second.network == Attachment::Stage::ready &&
                                   (level == SetupLevel::Network || it->second.page == Attachment::Stage::ready));
}

void AttachedTargets::watch_new_pages(const std::string& context_key) {
  std::lock_guard lock(mu_);
  watched_contexts_.insert(context_key);
}

void AttachedTargets::begin_create() {
  std::lock_guard lock(mu_);
  ++creating_;
}

void AttachedTargets::end_create(const std::string& target_id) {
  std::lock_guard lock(mu_);
  if (creating_ > 0) --creating_;
  if (!target_id.empty()) own_targets_.insert(target_id);
  for (auto& [sid, info] : sessions_) {
    if (!info.held) continue;
    if (own_targets_.count(info.target_id) || watched_contexts_.count(info.context_key)) {
      info.held = false;
      start_setup(sid, info, SetupLevel::Page);
    } else if (creating_ == 0) {
      info.held = false;
      info.waiting = false;
      router_.send_and_forget(sid, "Runtime.runIfWaitingForDebugger", json::object());
    }
  }
}

std::vector<std::string> AttachedTargets::paused_sessions() const {
  std::vector<std::string> paused;
  std::lock_guard lock(mu_);
  for (const auto& [sid, info] : sessions_)
    if (info.waiting) paused.push_back(sid);
  return paused;
}

}  // namespace automation::cdp
