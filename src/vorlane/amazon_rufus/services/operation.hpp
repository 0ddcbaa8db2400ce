#pragma once
// What every browser-driving operation runs in, its attachment: the attach
// step, the client loaded, started and connected, the first context, and at
// the end the cleanup rule and the stop of the client, whichever way the
// operation leaves.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "automation/automation.hpp"
#include "automation/endpoint.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"

namespace vorlane::amazon_rufus::services::operation {

// "缺少 Playwright，请安装 `vorlane[amazon]`"
extern const char* const kClientMissingMessage;
// "无法连接 Chrome CDP: " + the CDP URL as passed, without user information
extern const char* const kConnectFailedPrefix;

// `endpoint`, unless it has no host (an option left unset): then
// std::invalid_argument, as for text that names no endpoint.
const automation::CdpEndpoint& required_endpoint(const automation::CdpEndpoint& endpoint);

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

// Makes the client; a failing loader becomes ChromeCdpUnavailableError
// kClientMissingMessage with the failure nested.
std::unique_ptr<automation::Client> load_client(const automation::ClientLoader& loader);

// connect_over_cdp on the endpoint (the owned profile looked at first), with
// its /json/version answer when the attach step has it; any error becomes
// ChromeCdpUnavailableError with the cause nested.
automation::BrowserPtr connect(automation::Client& client, const automation::CdpEndpoint& endpoint,
                               bool only_own_tabs = false,
                               std::optional<automation::VersionAnswer> version = std::nullopt);

// The browser's first context, or a new one when it has none.
automation::BrowserContextPtr first_or_new_context(automation::Browser& browser);

// What an attachment does, as it ends, with a browser its own attach step launched.
// A browser it attached to is never closed.
enum class LaunchedBrowser {
  keep,   // left running for the person
  close,  // closed, and its process waited for
};

struct AttachmentOptions {
  automation::CdpEndpoint endpoint;        // REQUIRED
  int timeout_seconds = 0;                 // the operation's own; the endpoint wait is clamp_cdp_wait of it
  std::optional<std::string> chrome_path;  // executable to launch, when a launch is needed
  bool launch_if_needed = false;           // launch on the owned profile when nothing answers
  bool new_chrome = false;                 // launch without probing
  LaunchedBrowser launched_browser = LaunchedBrowser::keep;  // the operation's cleanup rule
  std::function<void()> on_endpoint_ready;                  // after the attach step; may be empty
  // The operation watches no tab but those it opens (ConnectOptions::only_own_tabs).
  bool only_own_tabs = false;
};

// Whether `url` is a page a browser opens by itself when it starts: its new-tab page or a blank one.
bool is_start_page_url(const std::string& url);

// What the attach step calls once done: an operation's on_progress, told endpoint_ready.
std::function<void()> endpoint_ready_reporter(const OnProgress& on_progress);

// The attachment of a seed capture, single or many: launched with its own
// new_chrome, a launched browser closed at the end unless keep_chrome_open.
template <typename CaptureOptions>
AttachmentOptions seed_capture_attachment(const CaptureOptions& options) {
  return {
      .endpoint = options.cdp_url,
      .timeout_seconds = options.timeout_seconds,
      .chrome_path = options.chrome_path,
      .launch_if_needed = options.launch_if_needed,
      .new_chrome = options.new_chrome,
      .launched_browser = options.keep_chrome_open ? LaunchedBrowser::keep : LaunchedBrowser::close,
      .on_endpoint_ready = endpoint_ready_reporter(options.on_progress),
      .only_own_tabs = true,
  };
}

// One operation's attachment. The constructor does the attach step (which may
// launch a browser), loads the client, starts it, connects (proving that a
// browser it launched is the one answering) and takes the first context. A
// failure there leaves a launched browser running: without a connected handle
// there is nothing to close it through. Not shared between threads.
class Attachment {
 public:
  Attachment(const AttachmentOptions& options, const automation::ClientLoader& loader, platform::Env& env);
  // Stops the client quietly when run() did not.
  ~Attachment() = default;
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

  automation::Browser& browser() const { return *browser_; }
  const automation::BrowserContextPtr& context() const { return context_; }
  // The clock's reading when the client was loaded: where an operation's own
  // budget starts, after the endpoint wait and any launch.
  platform::Seconds loaded_at() const { return loaded_at_; }
  // A true answer keeps a browser this attachment launched open after all.
  void keep_launched_browser() { rule_ = LaunchedBrowser::keep; }
  // Once the operation has its own tab: closes the start tabs (is_start_page_url)
  // of a browser this attachment launched, none of `ours`. They are ours too, and
  // nobody keeps them. A browser it attached to keeps every tab.
  void close_start_tabs(const std::vector<automation::PagePtr>& ours);

  // Runs the operation's own work, then applies the cleanup rule and stops the
  // client. On failure the rule applies as well, and an error while closing
  // takes the place of the work's; the client is then stopped quietly.
  template <typename Work>
  std::invoke_result_t<Work&> run(Work&& work) {
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
      guarded(work);
      end();
    } else {
      std::optional<Result> result;
      auto keep_result = [&] { result.emplace(work()); };
      guarded(keep_result);
      end();
      return std::move(*result);
    }
  }

 private:
  template <typename Work>
  void guarded(Work& work) {
    try {
      work();
    } catch (...) {
      close_if_launched();
      throw;
    }
  }
  void close_if_launched();
  void end();

  platform::Clock& clock_;
  LaunchedBrowser rule_;
  bool only_own_tabs_;
  std::optional<platform::ChildProcess> launched_;
  std::unique_ptr<automation::Client> client_;
  platform::Seconds loaded_at_{};
  std::optional<StartedClient> started_;
  automation::BrowserPtr browser_;
  automation::BrowserContextPtr context_;
};

}  // namespace vorlane::amazon_rufus::services::operation
