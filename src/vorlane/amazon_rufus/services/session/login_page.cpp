#include "platform/clock.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/frame.hpp"

namespace vorlane::amazon_rufus::services {

void BrowserAttachService::open_marketplace_for_login(const OpenMarketplaceForLoginOptions& options) {
  // Whether this call launched the browser does not matter: the person needs it open.
  const auto endpoint = automation::CdpEndpoint::parse(options.cdp_url);
  auto launched = attach::ensure_cdp_ready({.endpoint = endpoint,
                                            .timeout_seconds = frame::clamp_cdp_wait(options.timeout_seconds),
                                            .chrome_path = options.chrome_path,
                                            .launch_if_needed = options.launch_if_needed,
                                            .new_chrome = false},
                                           clock());
  auto client = load_client();
  frame::StartedClient started(*client);
  auto browser = frame::connect(*client, endpoint, launched, clock());
  auto context = frame::first_or_new_context(*browser);

  // Always a tab of our own: the person's open tabs are left as they are.
  auto page = context->new_page();
  // The caller's own limit, not the clamped endpoint wait; 0 means no limit.
  page->goto_url(options.marketplace_url,
                 {.wait_until = "domcontentloaded", .timeout = options.timeout_seconds * 1000.0});
  page->bring_to_front();
  current_page = page;
  started.stop();
}

}  // namespace vorlane::amazon_rufus::services
