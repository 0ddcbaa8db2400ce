/*
 * Opens browser connections for the client and holds on to each one until stop() disconnects them
 * all.
 */
#include "automation/cdp/client.hpp"

namespace automation::cdp {

void CdpClient::stop() {
  for (auto& browser : browsers_) browser->disconnect();
  browsers_.clear();
  started_ = false;
}

BrowserPtr CdpClient::connect_over_cdp(const CdpEndpoint& endpoint, const ConnectOptions& options) {
  DiscoveryOptions discovery = options_.discovery;
  // The call's directories go in front of the client's own: {B} here and {A} from the call give
  // {A, B}.
  discovery.profile_dirs.insert(discovery.profile_dirs.begin(), options.profile_dirs.begin(), options.profile_dirs.end());
  if (options.version) discovery.version = options.version;
  BrowserOptions browser_options = options_.browser;
  // A call can turn this on but not off.
  browser_options.only_own_tabs = browser_options.only_own_tabs || options.only_own_tabs;
  auto browser = CdpBrowser::connect(resolve_websocket(endpoint, discovery), browser_options);
  browsers_.push_back(browser);
  return browser;
}

}  // namespace automation::cdp
