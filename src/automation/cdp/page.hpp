#pragma once
// One tab: its target and session, its caller-side state (URL, lifecycle,
// closing) and its event callbacks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automation/automation.hpp"
#include "automation/cdp/router.hpp"

namespace automation::cdp {

class CdpBrowser;
struct Event;

class CdpPage final : public Page {
 public:
  CdpPage(std::weak_ptr<CdpBrowser> browser, std::string target_id, std::string session_id, std::string context_key,
          std::string url);

  std::string url() const override { return url_; }
  void goto_url(const std::string& url, const GotoOptions& options) override;
  void start_goto(const std::string& url) override;
  GotoState goto_state(std::string* error = nullptr) const override;
  void bring_to_front() override;
  void close() override;
  void close_without_waiting() override;
  void wait_for_timeout(std::chrono::milliseconds duration) override;
  bool wait_until(std::chrono::milliseconds duration, const std::function<bool()>& done) override;
  Json evaluate(const std::string& function_source, const EvaluateOptions& options = {}) override;
  void on_request(RequestHandler handler) override;
  void on_frame_navigated(EventHandler handler) override;
  void on_close(EventHandler handler) override;
  void on_url_changed(EventHandler handler) override;

  const std::string& target_id() const { return target_id_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& context_key() const { return context_key_; }
  bool is_closed() const { return closed_; }
  // True while the tab cannot run scripts: a dialog is open, or a read sent to
  // it is still unanswered. Caller's thread only.
  bool busy();
  // `call` went to the tab and got no answer in time: the tab counts as busy
  // until it is answered (a script without a promise, so the answer means the tab runs again).
  void await_answer(CallPtr call);

  // Event delivery, caller's thread only.
  void handle_request(Event& event);
  void handle_lifecycle(const nlohmann::json& params);
  void handle_frame_navigated(const nlohmann::json& params);
  void handle_same_document(const nlohmann::json& params);
  void handle_target_info(const nlohmann::json& target_info);
  void handle_dialog(bool open) { dialog_open_ = open; }
  // Marks the page gone and runs its close callbacks once.
  void handle_closed(const std::string& why, bool notify);

 private:
  std::shared_ptr<CdpBrowser> browser_or_throw() const;
  void throw_if_closed() const;
  bool dcl_seen(const std::string& loader_id) const;
  bool committed(const std::string& loader_id) const;

  std::weak_ptr<CdpBrowser> browser_;
  const std::string target_id_;
  const std::string session_id_;
  const std::string context_key_;
  std::string url_;
  bool closed_ = false;
  std::string closed_why_;
  bool dialog_open_ = false;
  CallPtr unanswered_;
  CallPtr started_navigation_;     // start_goto's Page.navigate
  std::string started_url_;
  std::string main_loader_;
  std::uint64_t same_document_count_ = 0;  // main-frame same-document navigations seen
  std::vector<std::string> dcl_loaders_;        // recent, newest last
  std::vector<std::string> committed_loaders_;  // recent, newest last
  std::vector<RequestHandler> request_handlers_;
  std::vector<EventHandler> navigated_handlers_;
  std::vector<EventHandler> close_handlers_;
  std::vector<EventHandler> url_changed_handlers_;
};

}  // namespace automation::cdp
