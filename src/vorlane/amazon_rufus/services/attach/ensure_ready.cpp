// The attach-or-launch decision every browser-driving operation starts with,
// and the CDP close of a browser the service launched.

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace vorlane::amazon_rufus::services::attach {

bool ensure_cdp_ready(const EnsureCdpReadyOptions& options, platform::Clock& clock) {
  bool launched_by_service = false;
  if (options.new_chrome || (options.launch_if_needed && !is_cdp_available(options.cdp_url))) {
    start_new_chrome({.cdp_url = options.cdp_url, .chrome_path = options.chrome_path});
    launched_by_service = true;
  }
  // No pause after a launch: the polling gives the new browser its time.
  wait_for_cdp(options.cdp_url, options.timeout_seconds, clock);
  return launched_by_service;
}

void close_new_chrome(automation::Browser& browser) {
  try {
    auto session = browser.new_browser_cdp_session();
    if (!session) throw std::runtime_error("no browser-level CDP session");
    session->send("Browser.close");
    return;
  } catch (...) {
    // Any failure of the CDP close falls back to the handle's own close below.
  }
  if (browser.has_close()) browser.close();
}

}  // namespace vorlane::amazon_rufus::services::attach
