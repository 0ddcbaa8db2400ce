#include "vorlane/amazon_rufus/services/capture/guards.hpp"

#include "automation/automation.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"
#include "vorlane/amazon_rufus/services/capture/page_tracking.hpp"

namespace vorlane::amazon_rufus::services::capture {

// The ad exchange's US serving host. Ad slots on marketplace pages load their
// creatives and click-through redirects from it, and those are what keep
// opening blank tabs in a watched browser. Exactly this host: its siblings and
// parents stay reachable, so the marketplace itself is never affected.
const char* const kAdvertisingHost = "aax-us-east.amazon-adsystem.com";

std::string advertising_route_pattern() {
  // Appended, not `std::string(...) + ...`: GCC 12 takes the move out of that
  // temporary for an out-of-bounds copy (a false positive of its -Warray-bounds).
  std::string pattern = "https://";
  pattern += kAdvertisingHost;
  pattern += "/**";
  return pattern;
}

void install_watch_login_request_filters(automation::BrowserContext& context) {
  if (!context.has_route()) return;
  try {
    context.route(advertising_route_pattern(), [](automation::Route& route) { abort_watch_login_route(route); });
  } catch (const std::exception&) {
    // The flow works without the filter; the tab guard still closes ad tabs.
  }
}

void abort_watch_login_route(automation::Route& route) {
  // An abort failure goes back to the client that called the handler.
  if (route.has_abort()) route.abort();
}

void close_blocked_external_page(automation::Page& page, PageSource source) {
  if (source != PageSource::external) return;
  // Reading and splitting the address are not guarded: a malformed address is
  // the caller's to see.
  if (!is_blocked_watch_login_url(page.url())) return;
  if (!page.can_close()) return;
  try {
    page.close();
  } catch (const std::exception&) {
    // The tab may stay open; the tracking reports it if it closes later.
  }
}

bool is_blocked_watch_login_url(std::string_view url) {
  return platform::url_host(platform::split_url(url)) == kAdvertisingHost;
}

bool is_page_closed_error(const std::exception& error) {
  const std::string text = platform::to_lower(error.what());
  if (text.find(kTargetClosedPhrase) != std::string::npos) return true;
  return text.find(kWaitForTimeoutPhrase) != std::string::npos && text.find(kClosedWord) != std::string::npos;
}

}  // namespace vorlane::amazon_rufus::services::capture
