#pragma once
// A browser context: its pages in order, its "page" callbacks and its routes.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automation/automation.hpp"

namespace automation::cdp {

class CdpBrowser;
class CdpPage;

class CdpContext final : public BrowserContext {
 public:
  // `key` is "" for the default context, else its browserContextId.
  CdpContext(std::weak_ptr<CdpBrowser> browser, std::string key) : browser_(std::move(browser)), key_(std::move(key)) {}

  std::vector<PagePtr> pages() override;
  PagePtr new_page() override;
  OrderedJson storage_state(const StorageStateOptions& options = {}) override;
  void route(const std::string& glob, RouteHandler handler) override;
  bool has_on() const override;
  void on_page(PageHandler handler) override;

  const std::string& key() const { return key_; }

  // Caller's thread only.
  void add_page(const std::shared_ptr<CdpPage>& page, bool announce);
  void remove_page(const CdpPage& page);
  // A Fetch.requestPaused event of one of the context's sessions.
  void handle_paused_request(const nlohmann::json& params, const std::string& session_id);

 private:
  std::shared_ptr<CdpBrowser> browser_or_throw() const;

  struct RouteEntry {
    std::string glob;
    RouteHandler handler;
  };
  std::weak_ptr<CdpBrowser> browser_;
  const std::string key_;
  std::vector<std::shared_ptr<CdpPage>> pages_;
  std::vector<PageHandler> page_handlers_;
  std::vector<RouteEntry> routes_;
};

}  // namespace automation::cdp
