#include <nlohmann/json.hpp>

#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/operation.hpp"

namespace vorlane::amazon_rufus::services {

nlohmann::ordered_json BrowserAttachService::capture_storage_state(const CaptureStorageStateOptions& options) {
  operation::Attachment attached({.endpoint = options.cdp_url,
                                  .timeout_seconds = options.timeout_seconds,
                                  .chrome_path = options.chrome_path,
                                  .launch_if_needed = options.launch_if_needed,
                                  .on_endpoint_ready = operation::endpoint_ready_reporter(options.on_progress)},
                                 load_client_, env());
  return attached.run([&] {
    const auto& context = attached.context();
    // The first tab is reused whatever it shows, so capturing adds no tab.
    const auto pages = context->pages();
    automation::PagePtr page = !pages.empty() && pages.front() ? pages.front() : context->new_page();
    page->goto_url(options.marketplace_url,
                   {.wait_until = "domcontentloaded", .timeout = std::chrono::seconds(options.timeout_seconds)});
    page->bring_to_front();
    current_page = page;
    attached.close_start_tabs({page});

    auto state = context->storage_state();
    if (!state.is_object()) state = nlohmann::ordered_json::object();
    return state;
  });
}

}  // namespace vorlane::amazon_rufus::services
