#pragma once
// The I/O side of a browser connection, its one owner: which sessions exist,
// the target and page each reports to, how far each is set up or whether it is
// still paused, the browser's contexts, and the route globs interception
// follows. Written on the I/O thread as events arrive; read by the caller's
// thread through the methods below.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automation/cdp/router.hpp"

namespace automation::cdp {

struct BrowserOptions {
  Router::Options router;
  // Deadline of the protocol set-up of one page (the page is used anyway after it).
  std::chrono::milliseconds page_setup_timeout{10000};
  // Longest wait for a tab in work the caller did not ask of that tab itself:
  // its part of a storage-state read, its confirmation of a new route.
  std::chrono::milliseconds page_work_timeout{1000};
  // Longest request body Chromium puts into the request event itself: larger
  // ones are fetched when asked for, which keeps the common event small.
  int max_post_data_size = 1 << 20;
  // Longest body (request or response) Chromium keeps for one request; a
  // request body above it cannot be fetched. Chromium's own limit (about
  // 20 MB) is raised; its limit for all requests together stays as it is.
  int max_resource_buffer_size = 100 << 20;
  // No connection-wide discovery or auto-attach: each tab this client creates
  // is attached by itself, others only when listed (ConnectOptions).
  bool only_own_tabs = false;
};

// How far a page session is set up: Network reports its requests (and its
// frames' through child auto-attach); Page adds navigation and lifecycle events.
enum class SetupLevel { Network, Page };

class AttachedTargets {
 public:
  // Both outlive this table.
  AttachedTargets(Router& router, const BrowserOptions& options) : router_(router), options_(options) {}

  // I/O thread: housekeeping for one event (resuming paused targets, setting
  // up new sessions, letting unrouted requests go on); true passes it on.
  bool on_io_event(Event& event);
  // I/O thread: the answer of Target.getBrowserContexts.
  void learn_contexts(const nlohmann::json& answer);

  // Any thread.
  std::vector<std::string> other_context_ids() const;
  void add_context(const std::string& browser_context_id);
  // The model's key of a browser context id: "" for the default context.
  std::string context_key_of(const std::string& browser_context_id) const;
  // Starts the protocol set-up of a page session up to `level` (nothing when done already).
  void request_setup(const std::string& session_id, SetupLevel level);
  // When the session's set-up met a crashed renderer: sends it again (up to
  // Page) and returns true. Call once a navigation has started a new renderer.
  bool redo_crashed_setup(const std::string& session_id);
  // The session is set up to `level`, or gone.
  bool setup_done(const std::string& session_id, SetupLevel level) const;
  // Registers the glob and turns interception on for every session of the
  // context; the calls of the sessions that confirm it.
  std::vector<CallPtr> enable_route_glob(const std::string& context_key, const std::string& glob);
  // Sessions still paused at their start.
  std::vector<std::string> paused_sessions() const;

  // Which new tabs are set up before they run. A tab someone else opens is let
  // go at once and costs nothing more, unless the caller hears of every new
  // page of its context (watch_new_pages) or routes its requests. One this
  // client creates is set up like a watched one: between begin_create() and
  // end_create() (any thread) every new tab waits paused, since the browser
  // may announce ours before it answers which it is.
  void watch_new_pages(const std::string& context_key);
  void begin_create();
  // `target_id` is "" when the creation failed.
  void end_create(const std::string& target_id);

 private:
  struct Attachment {
    std::string target_id;
    std::string type;
    std::string root_session;  // the page session this one reports to (itself for a page)
    std::string root_target;
    std::string context_key;
    bool is_page = false;
    // Network (with child auto-attach and interception) and Page each go
    // from not sent to sent to answered.
    enum class Stage { not_sent, sent, ready };
    Stage network = Stage::not_sent;
    Stage page = Stage::not_sent;
    bool waiting = false;       // paused at start and not resumed yet
    bool held = false;          // a new tab kept paused until a creation says whose it is
    bool fetch_on = false;      // Fetch.enable sent for the current patterns
    bool children_on = false;   // child auto-attach set
    // A set-up command met a crashed renderer (a tab showing "Aw, Snap!"): the
    // next navigation brings a new one, which needs the set-up sent again.
    bool crashed = false;
  };

  // The rest with mu_ held.
  bool on_attached(Event& event);
  void start_setup(const std::string& session_id, Attachment& info, SetupLevel level);
  void start_child_setup(const std::string& session_id, Attachment& info);
  nlohmann::json fetch_enable_params(const std::string& context_key) const;
  nlohmann::json network_enable_params() const;
  std::string context_key_of_locked(const std::string& browser_context_id) const;

  Router& router_;
  const BrowserOptions& options_;
  // Lock order: mu_ before the router's own lock (commands are sent with mu_
  // held); the router calls back (events, on_done) with its lock released.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Attachment> sessions_;
  std::unordered_map<std::string, std::string> page_session_of_target_;
  std::unordered_map<std::string, std::vector<std::string>> route_globs_;  // by context key
  std::unordered_set<std::string> watched_contexts_;                       // by context key
  std::unordered_set<std::string> own_targets_;  // tabs this client created
  int creating_ = 0;                              // creations not answered yet
  std::string default_context_id_;
  std::vector<std::string> other_context_ids_;
};

}  // namespace automation::cdp
