#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/frame.hpp"

namespace vorlane::amazon_rufus::services {

nlohmann::ordered_json BrowserAttachService::capture_storage_state(const CaptureStorageStateOptions& options) {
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

  // The first tab is reused whatever it shows, so capturing adds no tab.
  const auto pages = context->pages();
  automation::PagePtr page = !pages.empty() && pages.front() ? pages.front() : context->new_page();
  page->goto_url(options.marketplace_url,
                 {.wait_until = "domcontentloaded", .timeout = options.timeout_seconds * 1000.0});
  page->bring_to_front();
  current_page = page;

  auto state = context->storage_state();
  if (!state.is_object()) state = nlohmann::ordered_json::object();
  started.stop();
  return state;
}

}  // namespace vorlane::amazon_rufus::services
