// watch_login_and_capture_seed_request: watch a person log in, open the product
// page once the login is seen, and return the first seed request with the
// storage state. The service only navigates and waits; it never types or clicks.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/capture/guards.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"
#include "vorlane/amazon_rufus/services/capture/page_tracking.hpp"
#include "vorlane/amazon_rufus/services/capture/timing.hpp"
#include "vorlane/amazon_rufus/services/diagnostics/page_trace.hpp"
#include "vorlane/amazon_rufus/services/operation.hpp"
#include "vorlane/amazon_rufus/services/login/login.hpp"

namespace vorlane::amazon_rufus::services {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kMaxPollWait{1000};
// One login detection may take this long, and one tab's read within it this long,
// whatever the other tabs do: a dialog left open or a page stuck in a script
// answers nothing, and is then skipped until it answers again.
constexpr std::chrono::seconds kLoginCheck{1};
constexpr milliseconds kTabRead{500};

std::string watch_timeout_message(int budget_seconds, const std::string& country, const std::string& page_url) {
  return std::string(capture::kWatchTimeoutPrefix) + std::to_string(budget_seconds) + capture::kWatchTimeoutSeconds +
         capture::normalized_identifier(country) + capture::kWatchTimeoutCountry + page_url;
}

struct ServiceTab {
  automation::PagePtr page;
  bool navigated = true;  // false: the navigation failed or ran out of time, a seed already seen
};

// Opens one service tab, navigates it within what is left of the budget and
// brings it to the front. A navigation that fails or runs out of time after a
// seed was seen leaves the tab as it is, for the caller to return that seed.
ServiceTab open_service_tab(capture::PageTracker& tracker, capture::PageSource source, const std::string& url,
                            platform::Seconds deadline, platform::Clock& clock, const capture::CaptureList& captured) {
  auto page = tracker.new_service_page(source);
  try {
    page->goto_url(url, automation::GotoOptions{
                            .wait_until = "domcontentloaded",
                            .timeout = capture::remaining(deadline, clock),
                        });
  } catch (const automation::NavigationError&) {
    if (captured.empty()) throw;
    return {page, false};
  }
  tracker.debug_page_event(capture::PageEvent::navigated, *page);
  page->bring_to_front();
  return {page, true};
}

}  // namespace

WatchLoginResult BrowserAttachService::watch_login_and_capture_seed_request(
    const WatchLoginAndCaptureSeedRequestOptions& options) {
  platform::Clock& clock = this->clock();
  operation::Attachment attached(
      {
          .endpoint = options.cdp_url,
          .timeout_seconds = options.timeout_seconds,
          .chrome_path = options.chrome_path,
          .launch_if_needed = options.launch_if_needed,
          .launched_browser = options.close_browser ? operation::LaunchedBrowser::close : operation::LaunchedBrowser::keep,
          .on_endpoint_ready = operation::endpoint_ready_reporter(options.on_progress),
      },
      load_client_, env());

  // The budget starts once the client is loaded: the endpoint wait and any launch are not part of it.
  const int budget_seconds = std::max(options.timeout_seconds, 1);
  const platform::Seconds deadline = attached.loaded_at() + std::chrono::seconds(budget_seconds);

  auto captured = std::make_shared<capture::CaptureList>();
  auto body_failure = std::make_shared<std::exception_ptr>();
  const bool debug_pages = diagnostics::debug_pages_enabled(env());
  std::optional<WatchLoginResult> result;

  // Outlives the work: its callbacks keep reporting while a launched browser
  // is closed, up to the stop of the client.
  std::shared_ptr<capture::PageTracker> tracker;
  attached.run([&] {
    const auto& context = attached.context();
    capture::install_watch_login_request_filters(*context);

    tracker = std::make_shared<capture::PageTracker>(context, capture::TrackingOptions{
                                                                  .target = {.asin = options.asin,
                                                                             .country = options.country,
                                                                             .page_url = options.page_url,
                                                                             .captured = captured,
                                                                             .body_failure = body_failure},
                                                                  .clock = &clock,
                                                                  .debug_pages_enabled = debug_pages,
                                                                  .trace_out = &trace_out(),
                                                              });
    tracker->start();

    const ServiceTab login_tab =
        open_service_tab(*tracker, capture::PageSource::login, options.marketplace_url, deadline, clock, *captured);
    automation::PagePtr active_page = login_tab.page;
    current_page = active_page;
    attached.close_start_tabs({login_tab.page});

    bool login_detected = false;
    bool product_page_opened = false;
    // The list is looked at only between client calls: the observers fill it
    // while the previous wait or navigation was running. A seed seen during a
    // navigation that failed or used up the budget is taken at once.
    const auto take_seed = [&] {
      if (captured->empty()) return false;
      // Not cut to what is left of the budget: the seed is in, and the client
      // gives each tab a short limit of its own.
      auto storage_state = context->storage_state();
      result = WatchLoginResult{
          .storage_state = storage_state.is_object() ? std::move(storage_state) : nlohmann::ordered_json::object(),
          .seed_request = captured->front(),
          .login_detected = login_detected,
      };
      return true;
    };
    const bool done = !login_tab.navigated && take_seed();
    while (!done && clock.now() < deadline) {
      if (take_seed()) break;
      capture::throw_if_seed_body_unavailable(body_failure, options.page_url);
      tracker->rescan();
      if (!login_detected) {
        login_detected = services::login::is_marketplace_logged_in(
            *context, context->pages(), options.marketplace_url,
            {.clock = &clock, .until = std::min(deadline, clock.now() + platform::Seconds(kLoginCheck)), .per_tab = kTabRead});
      }
      if (login_detected && !product_page_opened) {
        if (options.on_progress) options.on_progress(Progress::login_detected);
        const ServiceTab product_tab =
            open_service_tab(*tracker, capture::PageSource::product, options.page_url, deadline, clock, *captured);
        active_page = product_tab.page;
        current_page = active_page;
        product_page_opened = true;
        if (!product_tab.navigated && take_seed()) break;
        if (options.on_progress) options.on_progress(Progress::product_page_opened);
      }
      // The seed ends the wait at once: the rest of the second would change nothing.
      capture::wait_page_or_sleep(active_page.get(), std::min(kMaxPollWait, capture::remaining(deadline, clock)), clock,
                                  [&] { return !captured->empty(); });
    }
    // Without a record, a seed whose body was unreadable says more than the time-out.
    if (!result) capture::throw_if_seed_body_unavailable(body_failure, options.page_url);
  });

  if (!result) {
    throw domain::SeedRequestNotCapturedError(
        watch_timeout_message(budget_seconds, options.country, options.page_url));
  }
  return std::move(*result);
}

}  // namespace vorlane::amazon_rufus::services
