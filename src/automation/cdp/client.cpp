#include "automation/cdp/client.hpp"

namespace automation::cdp {

void CdpClient::stop() {
  for (auto& browser : browsers_) browser->disconnect();
  browsers_.clear();
  started_ = false;
}

BrowserPtr CdpClient::connect_over_cdp(const std::string& endpoint_url) {
  auto browser = CdpBrowser::connect(resolve_websocket_url(endpoint_url, options_.discovery), options_.browser);
  browsers_.push_back(browser);
  return browser;
}

}  // namespace automation::cdp
