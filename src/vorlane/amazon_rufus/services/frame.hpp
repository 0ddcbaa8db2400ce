#pragma once
// The steps every browser-driving operation shares, after the attach step:
// start the loaded client for the rest of the call, connect, pick the context.

#include <memory>
#include <optional>
#include <string>

#include "automation/automation.hpp"
#include "automation/endpoint.hpp"
#include "platform/process.hpp"

namespace platform {
class Clock;
}

namespace vorlane::amazon_rufus::services::frame {

// "缺少 Playwright，请安装 `vorlane[amazon]`"
extern const char* const kClientMissingMessage;
// "无法连接 Chrome CDP: " + the CDP URL as passed, without user information
extern const char* const kConnectFailedPrefix;

// min(max(timeout_seconds, 1), 10): the endpoint wait of every operation.
int clamp_cdp_wait(int timeout_seconds);

// Starts the client now and stops it on every way out: stop() on the normal
// path lets its error propagate; the destructor stops quietly during unwinding.
class StartedClient {
 public:
  explicit StartedClient(automation::Client& client);
  ~StartedClient();
  StartedClient(const StartedClient&) = delete;
  StartedClient& operator=(const StartedClient&) = delete;
  void stop();

 private:
  automation::Client& client_;
  bool running_ = false;
};

// connect_over_cdp on the endpoint's base URL; any error becomes
// ChromeCdpUnavailableError with the cause nested.
automation::BrowserPtr connect(automation::Client& client, const automation::CdpEndpoint& endpoint);
// The same, then, for a browser this call launched, the proof that it is the
// one answering (attach::confirm_launched_browser).
automation::BrowserPtr connect(automation::Client& client, const automation::CdpEndpoint& endpoint,
                               std::optional<platform::ChildProcess>& launched, platform::Clock& clock);

// The browser's first context, or a new one when it has none.
automation::BrowserContextPtr first_or_new_context(automation::Browser& browser);

}  // namespace vorlane::amazon_rufus::services::frame
