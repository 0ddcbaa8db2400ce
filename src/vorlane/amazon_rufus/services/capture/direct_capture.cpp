// capture_seed_request: open the product page in a new tab, watch that tab's
// requests for the seed request during the navigation and one fixed second
// after DOMContentLoaded (a seed seen before a failed or timed-out navigation
// counts too), and close a browser this call launched unless told to keep it.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "platform/clock.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"
#include "vorlane/amazon_rufus/services/capture/seed_request.hpp"
#include "vorlane/amazon_rufus/services/frame.hpp"

namespace vorlane::amazon_rufus::services {
namespace {

// The one fixed wait after DOMContentLoaded; a seed sent later is missed.
constexpr std::int64_t kSettleWaitMs = 1000;

}  // namespace

domain::SeedRequestRecord BrowserAttachService::capture_seed_request(const CaptureSeedRequestOptions& options) {
  // Failures up to the connection leave a launched browser running: without a
  // connected handle there is nothing to close it through.
  const auto endpoint = automation::CdpEndpoint::parse(options.cdp_url);
  auto launched = attach::ensure_cdp_ready(
      {
          .endpoint = endpoint,
          .timeout_seconds = frame::clamp_cdp_wait(options.timeout_seconds),
          .chrome_path = options.chrome_path,
          .launch_if_needed = options.launch_if_needed,
          .new_chrome = options.new_chrome,
      },
      clock());
  auto client = load_client();

  const std::int64_t deadline_ms = static_cast<std::int64_t>(std::max(options.timeout_seconds, 1)) * 1000;
  auto captured = std::make_shared<capture::CaptureList>();
  auto body_failure = std::make_shared<std::exception_ptr>();

  frame::StartedClient started(*client);
  const automation::BrowserPtr browser = frame::connect(*client, endpoint, launched, clock());

  bool keep_open_after_capture = false;
  std::optional<domain::SeedRequestRecord> seed;
  std::exception_ptr failure;
  try {
    const auto context = frame::first_or_new_context(*browser);
    const automation::PagePtr page = context->new_page();
    page->bring_to_front();
    current_page = page;

    page->on_request(capture::make_seed_observer({
        .asin = options.asin,
        .country = options.country,
        .page_url = options.page_url,
        .captured = captured,
        .body_failure = body_failure,
        .page = page,
        .clock = &clock(),
        .check_list_first = false,
    }));
    bool loaded = true;
    try {
      page->goto_url(options.page_url, {.wait_until = "domcontentloaded", .timeout = static_cast<double>(deadline_ms)});
    } catch (const automation::NavigationError&) {
      // A seed the page sent before its navigation failed or ran out of time
      // is the one asked for; without it the navigation's error is the answer.
      if (captured->empty()) {
        capture::throw_if_seed_body_unavailable(body_failure, options.page_url);
        throw;
      }
      loaded = false;
    }
    if (loaded) page->wait_for_timeout(static_cast<double>(std::min(deadline_ms, kSettleWaitMs)));

    if (captured->empty()) {
      capture::throw_if_seed_body_unavailable(body_failure, options.page_url);
      throw domain::SeedRequestNotCapturedError(std::string(capture::kNotCapturedPrefix) +
                                                capture::normalized_identifier(options.country) +
                                                capture::kNotCapturedMiddle + options.page_url);
    }
    seed = captured->front();
    if (options.on_captured) keep_open_after_capture = options.on_captured(*page, *seed).value_or(false);
  } catch (...) {
    failure = std::current_exception();
    keep_open_after_capture = false;
  }

  // A closing error leaves from here in place of whatever was on its way out;
  // the client is then stopped quietly by `started` as the stack unwinds.
  if (launched && !options.keep_chrome_open && !keep_open_after_capture && browser) {
    attach::close_launched_browser(*browser, *launched, clock());
  }
  if (failure) std::rethrow_exception(failure);
  started.stop();
  return std::move(*seed);
}

}  // namespace vorlane::amazon_rufus::services
