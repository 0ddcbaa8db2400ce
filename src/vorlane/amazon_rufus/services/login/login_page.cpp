#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/operation.hpp"

namespace vorlane::amazon_rufus::services {

void BrowserAttachService::open_marketplace_for_login(const OpenMarketplaceForLoginOptions& options) {
  // Whether this call launched the browser does not matter: the person needs it open.
  operation::Attachment attached({.endpoint = options.cdp_url,
                                  .timeout_seconds = options.timeout_seconds,
                                  .chrome_path = options.chrome_path,
                                  .launch_if_needed = options.launch_if_needed,
                                  .on_endpoint_ready = operation::endpoint_ready_reporter(options.on_progress),
                                  .only_own_tabs = true},
                                 load_client_, env());
  attached.run([&] {
    // Always a tab of our own: the person's open tabs are left as they are.
    auto page = attached.context()->new_page();
    // The caller's own limit, not the clamped endpoint wait; 0 means no limit.
    page->goto_url(options.marketplace_url,
                   {.wait_until = "domcontentloaded", .timeout = std::chrono::seconds(options.timeout_seconds)});
    page->bring_to_front();
    current_page = page;
    attached.close_start_tabs({page});
  });
}

}  // namespace vorlane::amazon_rufus::services
