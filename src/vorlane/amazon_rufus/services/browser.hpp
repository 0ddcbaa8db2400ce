#pragma once
// The browser attach service: takes the storage state and the first genuine
// Rufus streaming request from a Chrome/Edge that a person logged in to.
// One call at a time; every setting arrives as an operation's option field.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "vorlane/amazon_rufus/domain/models.hpp"

namespace platform {
class Clock;
}

namespace vorlane::amazon_rufus::services {

// Plain HTTP on the IPv4 loopback address, port 9222, no path.
inline constexpr const char* kDefaultCdpUrl = "http://127.0.0.1:9222";

struct OpenMarketplaceForLoginOptions {
  std::string marketplace_url;  // REQUIRED: page opened in a new tab
  std::string cdp_url;          // REQUIRED: HTTP base URL of the DevTools endpoint
  int timeout_seconds = 30;     // endpoint wait (clamped 1..10) and navigation limit (x1000 ms)
  std::optional<std::string> chrome_path;  // executable to launch when a launch is needed
  bool launch_if_needed = true;            // launch on the owned profile when nothing answers
};

struct CaptureStorageStateOptions {
  std::string marketplace_url;  // REQUIRED: page shown in the first tab before reading
  std::string cdp_url;          // REQUIRED
  int timeout_seconds = 30;
  std::optional<std::string> chrome_path;
  bool launch_if_needed = false;
};

// Called with the live page and the record; a true answer keeps a browser this
// call launched open.
using OnCaptured =
    std::function<std::optional<bool>(automation::Page& page, const domain::SeedRequestRecord& record)>;

struct CaptureSeedRequestOptions {
  std::string asin;      // REQUIRED
  std::string country;   // REQUIRED
  std::string page_url;  // REQUIRED: product page to open
  std::string cdp_url;   // REQUIRED
  int timeout_seconds = 0;  // REQUIRED: navigation budget max(t,1) s; endpoint wait clamped 1..10
  bool new_chrome = false;        // launch a browser even when one answers
  bool keep_chrome_open = false;  // never close a browser this call launched
  std::optional<std::string> chrome_path;
  bool launch_if_needed = false;
  OnCaptured on_captured;  // may be empty
};

struct WatchLoginAndCaptureSeedRequestOptions {
  std::string asin;             // REQUIRED
  std::string country;          // REQUIRED
  std::string marketplace_url;  // REQUIRED: opened in the login tab
  std::string page_url;         // REQUIRED: opened once the login is seen
  std::string cdp_url;          // REQUIRED
  int timeout_seconds = 0;      // REQUIRED: watch budget max(t,1) s, counted after the attach step
  std::optional<std::string> chrome_path;
  bool launch_if_needed = true;
  bool close_browser = false;  // close, at the end, a browser this call launched
};

struct ClearOwnedProfileOptions {
  std::string cdp_url = kDefaultCdpUrl;  // only its port matters
};

struct WatchLoginResult {
  nlohmann::ordered_json storage_state = nlohmann::ordered_json::object();
  domain::SeedRequestRecord seed_request;
  bool login_detected = false;
};

// {"storage_state": ..., "seed_request": ..., "login_detected": ...}, in that order.
nlohmann::ordered_json to_json(const WatchLoginResult& result);

class BrowserAttachService {
 public:
  // Replaceable collaborators; empty fields take the real ones.
  struct Seams {
    automation::ClientLoader load_client;  // default: the built-in CDP client
    platform::Clock* clock = nullptr;      // default: platform::real_clock()
  };

  // Constructing touches nothing: no client is loaded, no browser or file touched.
  BrowserAttachService();
  explicit BrowserAttachService(Seams seams);

  void open_marketplace_for_login(const OpenMarketplaceForLoginOptions& options);
  nlohmann::ordered_json capture_storage_state(const CaptureStorageStateOptions& options);
  domain::SeedRequestRecord capture_seed_request(const CaptureSeedRequestOptions& options);
  WatchLoginResult watch_login_and_capture_seed_request(const WatchLoginAndCaptureSeedRequestOptions& options);
  // true when a profile directory was deleted. Needs no browser and no client.
  bool clear_owned_profile(const ClearOwnedProfileOptions& options = {});

  // The tab the last page-opening operation left open; never read by the service.
  automation::PagePtr current_page;

  platform::Clock& clock() const { return *clock_; }

 private:
  // Loads the automation client; a failing loader becomes ChromeCdpUnavailableError
  // "缺少 Playwright，请安装 `vorlane[amazon]`" with the failure nested.
  std::unique_ptr<automation::Client> load_client() const;

  automation::ClientLoader load_client_;
  platform::Clock* clock_;
};

}  // namespace vorlane::amazon_rufus::services
