#pragma once
// The browser attach service: takes the storage state and the first genuine
// Rufus streaming request from a Chrome/Edge that a person logged in to.
//
// Each browser-driving operation attaches to the CDP endpoint (launching a
// browser on the owned profile when its options allow), connects, works in the
// browser's first context, and on every way out stops the client. It closes
// only a browser it launched itself, and only under its own rule below.
// Threads: one call at a time per service; callbacks run on the calling thread.
// Errors: domain::ChromeCdpUnavailableError, domain::SeedRequestNotCapturedError,
// std::invalid_argument for a CDP URL that cannot be read; the client's own
// errors (automation::NavigationError, ...) propagate as they are.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "automation/endpoint.hpp"
#include "platform/env.hpp"
#include "vorlane/amazon_rufus/domain/models.hpp"

namespace vorlane::amazon_rufus::services {

// Plain HTTP on the IPv4 loopback address, port 9222, no path.
inline constexpr const char* kDefaultCdpUrl = "http://127.0.0.1:9222";

// Where an operation has got to, for a caller that shows it. Called on the
// calling thread; an exception it throws ends the operation like any error.
enum class Progress {
  endpoint_ready,       // a browser answers at the endpoint (after any launch)
  login_detected,       // watch: the login was seen; the product page opens next
  product_page_opened,  // watch: the product page has loaded; its seed is awaited
};
using OnProgress = std::function<void(Progress)>;

// Opens the marketplace in a new tab for the person to log in; never closes anything.
struct OpenMarketplaceForLoginOptions {
  std::string marketplace_url;             // REQUIRED: page opened in a new tab
  automation::CdpEndpoint cdp_url;         // REQUIRED: HTTP base URL of the DevTools endpoint (text converts)
  int timeout_seconds = 30;                // endpoint wait (clamped 1..10) and navigation limit (x1000 ms, 0: none)
  std::optional<std::string> chrome_path;  // executable to launch when a launch is needed; default: searched
  bool launch_if_needed = true;            // launch on the owned profile when nothing answers
  OnProgress on_progress;                  // may be empty
};

// Shows the marketplace in the first tab, then reads the storage state; never closes anything.
struct CaptureStorageStateOptions {
  std::string marketplace_url;             // REQUIRED: page shown in the first tab before reading
  automation::CdpEndpoint cdp_url;         // REQUIRED
  int timeout_seconds = 30;                // endpoint wait (clamped 1..10) and navigation limit (x1000 ms, 0: none)
  std::optional<std::string> chrome_path;  // as above
  bool launch_if_needed = false;           // as above
  OnProgress on_progress;                  // may be empty
};

// Called with the live page and the record; a true answer keeps a browser this
// call launched open.
using OnCaptured =
    std::function<std::optional<bool>(automation::Page& page, const domain::SeedRequestRecord& record)>;

// Opens the product page in a new tab and returns its first seed request.
// Closes a browser it launched, on success or failure, unless keep_chrome_open
// or on_captured says otherwise.
struct CaptureSeedRequestOptions {
  std::string asin;                        // REQUIRED
  std::string country;                     // REQUIRED
  std::string page_url;                    // REQUIRED: product page to open
  automation::CdpEndpoint cdp_url;         // REQUIRED
  int timeout_seconds = 0;                 // REQUIRED: navigation budget max(t,1) s; endpoint wait clamped 1..10
  bool new_chrome = false;                 // launch a browser even when one answers
  bool keep_chrome_open = false;           // never close a browser this call launched
  std::optional<std::string> chrome_path;  // as above
  bool launch_if_needed = false;           // as above
  OnCaptured on_captured;                  // may be empty
  // When set, receives the first context's storage state, read once the seed is
  // in and before a launched browser is closed. Default: not read.
  nlohmann::ordered_json* storage_state = nullptr;
  OnProgress on_progress;  // may be empty
};

// One product of a batch capture.
struct ProductPage {
  std::string asin;      // REQUIRED: goes into the record; equal ASINs are captured once
  std::string page_url;  // REQUIRED: product page to open
};

// What one product of a batch gave: its record, or the error it ended with.
using SeedOutcome = std::variant<domain::SeedRequestRecord, std::exception_ptr>;

// Called as each product is done, in the order they finish: the product's
// index in `products` (once for each occurrence of a repeated ASIN) and its outcome.
using OnProductDone = std::function<void(std::size_t index, const SeedOutcome& outcome)>;

// Many product pages over one connection, `parallel` new tabs at a time, each
// watched as capture_seed_request watches its one and closed once its seed is
// in or its time is up. A product's own failure (no seed, a page that failed
// to load or ran out of time, its tab closed by someone) is its outcome; what
// ends the whole run (the browser gone, an interruption, a failed attach or
// connection) is thrown, after on_done has seen every product done before it.
// A browser this call launched is closed at the end unless keep_chrome_open.
struct CaptureSeedRequestsOptions {
  std::vector<ProductPage> products;       // REQUIRED
  std::string country;                     // REQUIRED
  automation::CdpEndpoint cdp_url;         // REQUIRED
  int timeout_seconds = 0;                 // REQUIRED: each product page's load budget max(t,1) s; endpoint wait clamped 1..10
  int parallel = 4;                        // product tabs at once, 1..32 (std::invalid_argument otherwise)
  bool new_chrome = false;                 // as capture_seed_request
  bool keep_chrome_open = false;           // as capture_seed_request
  std::optional<std::string> chrome_path;  // as above
  bool launch_if_needed = false;           // as above
  OnProductDone on_done;                   // may be empty
  OnProgress on_progress;                  // may be empty
  // When set, receives the first context's storage state, read once the
  // browser is connected, before any product tab opens. Default: not read.
  nlohmann::ordered_json* storage_state = nullptr;
};

// Watches a person log in, then opens the product page; returns its first seed
// request with the storage state. Closes a browser it launched only with close_browser.
struct WatchLoginAndCaptureSeedRequestOptions {
  std::string asin;                        // REQUIRED
  std::string country;                     // REQUIRED
  std::string marketplace_url;             // REQUIRED: opened in the login tab
  std::string page_url;                    // REQUIRED: opened once the login is seen
  automation::CdpEndpoint cdp_url;         // REQUIRED
  int timeout_seconds = 0;                 // REQUIRED: watch budget max(t,1) s, counted after the attach step
  std::optional<std::string> chrome_path;  // as above
  bool launch_if_needed = true;            // as above
  bool close_browser = false;              // close, at the end, a browser this call launched
  OnProgress on_progress;                  // may be empty
};

// Deletes the owned profile of the endpoint's port; needs no browser and no client.
struct ClearOwnedProfileOptions {
  automation::CdpEndpoint cdp_url = kDefaultCdpUrl;  // only its port matters
};

struct ClearOwnedProfileResult {
  bool deleted = false;               // a profile directory was deleted (false: there was none)
  std::filesystem::path profile_dir;  // the endpoint port's owned profile, as the launch names it
};

struct WatchLoginResult {
  nlohmann::ordered_json storage_state = nlohmann::ordered_json::object();  // {"cookies": [...], "origins": [...]}
  domain::SeedRequestRecord seed_request;                                   // the first seed request
  bool login_detected = false;  // the login was seen before the seed came
};

// {"storage_state": ..., "seed_request": ..., "login_detected": ...}, in that order.
nlohmann::ordered_json to_json(const WatchLoginResult& result);

class BrowserAttachService {
 public:
  // Replaceable collaborators; empty fields take the real ones.
  struct Seams {
    automation::ClientLoader load_client;  // default: the built-in CDP client
    platform::Env* env = nullptr;          // the operating system; default: platform::system_env()
    std::ostream* trace_out = nullptr;     // the page-event trace; default: standard output
  };

  // Constructing touches nothing: no client is loaded, no browser or file touched.
  BrowserAttachService();
  explicit BrowserAttachService(Seams seams);

  void open_marketplace_for_login(const OpenMarketplaceForLoginOptions& options);
  nlohmann::ordered_json capture_storage_state(const CaptureStorageStateOptions& options);
  domain::SeedRequestRecord capture_seed_request(const CaptureSeedRequestOptions& options);
  WatchLoginResult watch_login_and_capture_seed_request(const WatchLoginAndCaptureSeedRequestOptions& options);
  // One outcome per product, in the order of `products`.
  std::vector<SeedOutcome> capture_seed_requests(const CaptureSeedRequestsOptions& options);
  ClearOwnedProfileResult clear_owned_profile(const ClearOwnedProfileOptions& options = {});

  // The tab the last page-opening operation left open; never read by the service.
  automation::PagePtr current_page;

  platform::Env& env() const { return *env_; }
  platform::Clock& clock() const { return *env_; }
  std::ostream& trace_out() const { return *trace_out_; }

 private:
  // A loader that fails becomes ChromeCdpUnavailableError
  // "缺少 Playwright，请安装 `vorlane[amazon]`" with the failure nested.
  automation::ClientLoader load_client_;
  platform::Env* env_;
  std::ostream* trace_out_;
};

}  // namespace vorlane::amazon_rufus::services
