#pragma once
// Page tracking of one watch-login call: every tab of the context registered
// once, labelled, observed for the seed request, guarded and traced.

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "automation/automation.hpp"
#include "vorlane/amazon_rufus/services/capture/page_source.hpp"
#include "vorlane/amazon_rufus/services/capture/seed_request.hpp"

namespace vorlane::amazon_rufus::services::capture {

struct TrackingOptions {
  SeedTarget target;  // for every page tracked
  platform::Clock* clock = nullptr;  // default platform::real_clock()
  bool debug_pages_enabled = false;
  std::ostream* trace_out = nullptr;  // default std::cout
};

// Callbacks registered on pages hold the tracking state shared, so a late event
// never reaches freed state. Create with std::make_shared.
class PageTracker : public std::enable_shared_from_this<PageTracker> {
 public:
  PageTracker(automation::BrowserContextPtr context, TrackingOptions options);

  // One trace line, when tracing is on; the page's own label unless `source` is given.
  void debug_page_event(PageEvent event, automation::Page& page, std::optional<PageSource> source = std::nullopt);
  automation::PagePtr new_service_page(PageSource source);
  void register_page(const automation::PagePtr& page);
  // Open tabs become "existing" and are registered; register_page subscribed to
  // the context's page event when it has one.
  void start();
  // Registers the tabs that appeared since; new ones become "external".
  void rescan();

  const std::map<std::uint64_t, PageSource>& page_sources() const { return page_sources_; }
  const std::set<std::uint64_t>& registered_page_ids() const { return registered_page_ids_; }
  const std::deque<PageSource>& pending_page_sources() const { return pending_page_sources_; }

 private:
  automation::BrowserContextPtr context_;
  TrackingOptions options_;
  std::set<std::uint64_t> registered_page_ids_;
  std::map<std::uint64_t, PageSource> page_sources_;
  std::deque<PageSource> pending_page_sources_;
};

}  // namespace vorlane::amazon_rufus::services::capture
