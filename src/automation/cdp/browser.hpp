#pragma once
// The browser connection: owns the router and the I/O side's table of attached
// targets (targets.hpp), and keeps the caller-side model (contexts, pages).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automation/automation.hpp"
#include "automation/cdp/targets.hpp"

namespace automation::cdp {

class CdpContext;
class CdpPage;

class CdpBrowser final : public Browser, public std::enable_shared_from_this<CdpBrowser>, private EventSink {
 public:
  static std::shared_ptr<CdpBrowser> connect(const CdpEndpoint& socket_endpoint, const BrowserOptions& options);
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
  using SetupLevel = cdp::SetupLevel;
  // Starts the protocol set-up of a page session up to `level` (nothing when done already).
  void request_page_setup(const std::string& session_id, SetupLevel level = SetupLevel::Page);
  // Blocks (pumping events) until that session is set up to `level`, gone, or the deadline.
  void wait_page_setup(const std::string& session_id, Deadline deadline, SetupLevel level = SetupLevel::Page);
  // After a navigation of a tab whose renderer had crashed: its set-up again,
  // waited for. False when it had not crashed.
  bool redo_crashed_page_setup(const std::string& session_id, Deadline deadline);
  // Target.createTarget, the new tab set up before it runs; returns its target id.
  std::string create_target(const nlohmann::json& params);
  // Only when the browser announces nothing by itself (only_own_tabs): attaches
  // the context's tabs not yet in the model, without setting them up.
  void attach_listed_pages(const std::string& context_key);
  // Every new tab of the context is set up before it runs (the caller hears of each).
  void watch_new_pages(const std::string& context_key) { targets_.watch_new_pages(context_key); }
  std::shared_ptr<CdpContext> context_for_key(const std::string& key);
  std::shared_ptr<CdpPage> page_for_target(const std::string& target_id) const;
  // Registers the context's glob with the I/O side and turns interception on
  // for every session of the context; waits for the browser to confirm.
  void enable_route_glob(const std::string& context_key, const std::string& glob);

 private:
  // Makes a browser model with no socket (tests/support/cdp_test_access.hpp).
  friend class CdpTestAccess;

  void open(const CdpEndpoint& socket_endpoint);
  void install_sink();
  // I/O thread: the sink's I/O half, the target table's.
  bool on_io_event(Event& event) override;
  // Caller's thread.
  void dispatch(Event& event) override;
  void mark_gone(const std::string& why);

  BrowserOptions options_;
  std::shared_ptr<Router> router_;
  // The I/O side: targets, sessions, their set-up, interception.
  AttachedTargets targets_;

  // The caller's side: contexts and pages, touched on the caller's thread only.
  bool connected_ = false;
  bool gone_ = false;
  std::string gone_why_;
  std::vector<std::shared_ptr<CdpContext>> contexts_;  // the default one first
  std::unordered_map<std::string, std::shared_ptr<CdpPage>> pages_;
};

}  // namespace automation::cdp
