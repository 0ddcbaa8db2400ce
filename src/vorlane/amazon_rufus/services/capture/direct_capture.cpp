// capture_seed_request: open the product page in a new tab, watch that tab's
// requests for the seed request during the navigation and up to one second
// after DOMContentLoaded, ended as soon as the seed is in (a seed seen before a
// failed or timed-out navigation counts too), and close a browser this call
// launched unless told to keep it.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include <nlohmann/json.hpp>

#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"
#include "vorlane/amazon_rufus/services/capture/seed_request.hpp"
#include "vorlane/amazon_rufus/services/operation.hpp"

namespace vorlane::amazon_rufus::services {
namespace {

// The longest wait after DOMContentLoaded; a seed sent later is missed. The
// first seed is the answer, so the wait ends once it is in.
constexpr std::chrono::milliseconds kSettleWait{1000};

}  // namespace

domain::SeedRequestRecord BrowserAttachService::capture_seed_request(const CaptureSeedRequestOptions& options) {
  operation::Attachment attached(operation::seed_capture_attachment(options), load_client_, env());

  return attached.run([&] {
    const std::chrono::milliseconds deadline = std::chrono::seconds(std::max(options.timeout_seconds, 1));
    auto captured = std::make_shared<capture::CaptureList>();
    auto body_failure = std::make_shared<std::exception_ptr>();

    const automation::PagePtr page = attached.context()->new_page();
    page->bring_to_front();
    current_page = page;
    attached.close_start_tabs({page});

    page->on_request(capture::make_seed_observer({
        .target = {.asin = options.asin,
                   .country = options.country,
                   .page_url = options.page_url,
                   .captured = captured,
                   .body_failure = body_failure},
        .page = page,
        .clock = &clock(),
        .check_list_first = false,
    }));
    bool loaded = true;
    try {
      page->goto_url(options.page_url,
                     {.wait_until = "domcontentloaded", .timeout = deadline});
    } catch (const automation::NavigationError&) {
      // A seed the page sent before its navigation failed or ran out of time
      // is the one asked for; without it the navigation's error is the answer.
      if (captured->empty()) {
        capture::throw_if_seed_body_unavailable(body_failure, options.page_url);
        throw;
      }
      loaded = false;
    }
    if (loaded) page->wait_until(std::min(deadline, kSettleWait), [&] { return !captured->empty(); });

    if (captured->empty()) {
      capture::throw_if_seed_body_unavailable(body_failure, options.page_url);
      throw domain::SeedRequestNotCapturedError(std::string(capture::kNotCapturedPrefix) +
                                                capture::normalized_identifier(options.country) +
                                                capture::kNotCapturedMiddle + options.page_url);
    }
    // Taken, not copied: the list only needs to stay non-empty.
    domain::SeedRequestRecord seed = std::move(captured->front());
    // Read while the tab and a launched browser are still there.
    if (options.storage_state) {
      auto state = attached.context()->storage_state();
      *options.storage_state = state.is_object() ? std::move(state) : nlohmann::ordered_json::object();
    }
    if (options.on_captured && options.on_captured(*page, seed).value_or(false)) attached.keep_launched_browser();
    return seed;
  });
}

}  // namespace vorlane::amazon_rufus::services
