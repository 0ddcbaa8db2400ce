#pragma once
// The browser connection: owns the router, keeps the I/O-side table of
// sessions (which target, which page they report to, whether they are set up
// or still paused) and the caller-side model (contexts, pages).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automation/automation.hpp"
#include "automation/cdp/router.hpp"

namespace automation::cdp {

class CdpContext;
class CdpPage;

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
};

class CdpBrowser final : public Browser, public std::enable_shared_from_this<CdpBrowser>, private EventSink {
 public:
  static std::shared_ptr<CdpBrowser> connect(const CdpEndpoint& socket_endpoint, const BrowserOptions& options);
  // A browser model with no socket: messages fed to router().handle_message()
  // are decoded and routed as if they came from a browser (replays, benchmarks).
  // Commands it sends go nowhere.
  static std::shared_ptr<CdpBrowser> offline(const BrowserOptions& options);
  explicit CdpBrowser(const BrowserOptions& options);
  ~CdpBrowser() override;

  std::vector<BrowserContextPtr> contexts() override;
  BrowserContextPtr new_context() override;
  std::shared_ptr<CdpSession> new_browser_cdp_session() override;
  void close() override;

  // Stops watching: resumes whatever is still paused, lets intercepted requests
  // go on, and closes the socket. Tabs keep running. Idempotent.
  void disconnect();

  Router& router() { return *router_; }
  std::weak_ptr<Router> router_handle() { return router_; }
  const BrowserOptions& options() const { return options_; }
  // True once the socket is gone (browser died, dropped or disconnect()).
  bool gone() const { return gone_; }
  void throw_if_gone() const;

  // Used by pages and contexts (caller's thread).
  // How far a page session is set up: Network reports its requests (and its
  // frames' through child auto-attach); Page adds navigation and lifecycle events.
  enum class SetupLevel { Network, Page };
  // Starts the protocol set-up of a page session up to `level` (nothing when done already).
  void request_page_setup(const std::string& session_id, SetupLevel level = SetupLevel::Page);
  // Blocks (pumping events) until that session is set up to `level`, gone, or the deadline.
  void wait_page_setup(const std::string& session_id, Deadline deadline, SetupLevel level = SetupLevel::Page);
  std::shared_ptr<CdpContext> context_for_key(const std::string& key);
  std::shared_ptr<CdpPage> page_for_target(const std::string& target_id) const;
  // Registers the context's glob with the I/O side and turns interception on
  // for every session of the context; waits for the browser to confirm.
  void enable_route_glob(const std::string& context_key, const std::string& glob);

 private:
  struct SessionInfo {
    std::string target_id;
    std::string type;
    std::string root_session;  // the page session this one reports to (itself for a page)
    std::string root_target;
    std::string context_key;
    bool is_page = false;
    bool network_sent = false, network_ready = false;
    bool page_sent = false, page_ready = false;
    bool waiting = false;       // paused at start and not resumed yet
    bool fetch_on = false;      // Fetch.enable sent for the current patterns
    bool children_on = false;   // child auto-attach set
  };

  void open(const CdpEndpoint& socket_endpoint);
  void install_sink();
  // I/O thread.
  bool decode_fast(EventKind kind, std::string_view message, Event& event) override;
  bool on_io_event(Event& event) override;
  bool on_attached(Event& event);
  void start_setup(const std::string& session_id, SessionInfo& info, SetupLevel level);
  void start_child_setup(const std::string& session_id, SessionInfo& info);
  nlohmann::json fetch_enable_params(const std::string& context_key) const;  // io_mu_ held
  nlohmann::json network_enable_params() const;
  std::string context_key_of(const std::string& browser_context_id) const;   // io_mu_ held
  std::vector<std::string> forget_target(const std::string& target_id);     // io_mu_ held
  // Caller's thread.
  void dispatch(Event& event) override;
  void mark_gone(const std::string& why);

  BrowserOptions options_;
  std::shared_ptr<Router> router_;

  // I/O-side state, shared with the caller's thread under io_mu_. Lock order:
  // io_mu_ before the router's own lock (commands are sent with io_mu_ held);
  // the router calls back into this model with its lock released.
  mutable std::mutex io_mu_;
  std::unordered_map<std::string, SessionInfo> sessions_;
  std::unordered_map<std::string, std::string> page_session_of_target_;
  std::unordered_map<std::string, std::vector<std::string>> route_globs_;  // by context key
  std::string default_context_id_;
  std::vector<std::string> other_context_ids_;

  // Caller-side state.
  bool connected_ = false;
  bool gone_ = false;
  std::string gone_why_;
  std::vector<std::shared_ptr<CdpContext>> contexts_;  // the default one first
  std::unordered_map<std::string, std::shared_ptr<CdpPage>> pages_;
};

}  // namespace automation::cdp
