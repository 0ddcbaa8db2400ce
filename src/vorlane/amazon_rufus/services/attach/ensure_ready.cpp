// The attach-or-launch decision every browser-driving operation starts with,
// the proof that a launched browser is the one answering, and the close of a
// browser the service launched.

#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "platform/env.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/attach/left_running.hpp"
#include "vorlane/amazon_rufus/services/attach/messages.hpp"

namespace vorlane::amazon_rufus::services::attach {
namespace {

using namespace std::chrono_literals;

constexpr platform::Seconds kExitWait = 10s;
constexpr platform::Seconds kKillWait = 5s;
constexpr platform::Seconds kExitPoll = 50ms;

// A stop request lets the browser shut down as it does when closed; one that
// ignores it is killed.
void stop_launched_browser(platform::ChildProcess& launched, platform::Clock& clock) {
  launched.stop();
  if (wait_for_exit(launched, kExitWait, clock)) return;
  launched.kill();
  wait_for_exit(launched, kKillWait, clock);
}

}  // namespace

std::optional<platform::ChildProcess> ensure_cdp_ready(const EnsureCdpReadyOptions& options, platform::Env& env,
                                                       platform::HttpResponse* version) {
  std::optional<platform::ChildProcess> launched;
  // A browser that answers the one look before a launch needs no wait either.
  if (options.launch_if_needed && !options.new_chrome) {
    if (auto answer = cdp_answer(options.endpoint, env)) {
      if (version) *version = std::move(*answer);
      return launched;
    }
  }
  if (options.new_chrome || options.launch_if_needed) {
    launched = start_new_chrome({.endpoint = options.endpoint, .chrome_path = options.chrome_path}, env);
  }
  // No pause after a launch: the polling gives the new browser its time.
  try {
    auto answer = wait_for_cdp(options.endpoint, options.timeout_seconds, env, launched ? &*launched : nullptr);
    if (version) *version = std::move(answer);
  } catch (...) {
    if (launched) rethrow_leaving_running(*launched, options.endpoint);
    throw;
  }
  return launched;
}

int browser_process_id(automation::Browser& browser) {
  auto session = browser.new_browser_cdp_session();
  if (!session) throw std::runtime_error("no browser-level CDP session");
  return browser_process_id(*session);
}

int browser_process_id(automation::CdpSession& session) {
  const automation::Json info = session.send("SystemInfo.getProcessInfo");
  const auto list = info.find("processInfo");
  if (list != info.end() && list->is_array()) {
    for (const auto& process : *list) {
      if (process.is_object() && process.value("type", "") == "browser" && process.contains("id") &&
          process["id"].is_number_integer())
        return process["id"].get<int>();
    }
  }
  throw std::runtime_error("SystemInfo.getProcessInfo names no browser process");
}

void confirm_launched_browser(automation::Browser& browser, const automation::CdpEndpoint& endpoint,
                              platform::ChildProcess& launched, platform::Clock& clock) {
  // A browser that cannot take the port listens elsewhere (Chromium falls back
  // to [::1]) or hands over to one already running on its profile, so the
  // endpoint shows the browser that held the port first: never ours to use or close.
  std::exception_ptr cause;
  try {
    if (browser_process_id(browser) == launched.pid()) return;
  } catch (...) {
    cause = std::current_exception();
  }
  stop_launched_browser(launched, clock);
  const domain::ChromeCdpUnavailableError error(messages::kPortTakenPrefix + endpoint.shown);
  if (!cause) throw error;
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    std::throw_with_nested(error);
  }
}

void close_new_chrome(automation::Browser& browser) {
  try {
    auto session = browser.new_browser_cdp_session();
    if (!session) throw std::runtime_error("no browser-level CDP session");
    session->send("Browser.close");
    return;
  } catch (...) {
    // Any failure of the CDP close falls back to the handle's own close below.
  }
  if (browser.has_close()) browser.close();
}

void close_launched_browser(automation::Browser& browser, platform::ChildProcess& launched, platform::Clock& clock) {
  close_new_chrome(browser);
  // Browser.close answers before the browser has written its profile for the
  // last time; a profile removal right after would race those writes.
  wait_for_exit(launched, kExitWait, clock);
}

bool wait_for_exit(platform::ChildProcess& process, platform::Seconds limit, platform::Clock& clock) {
  const platform::Seconds deadline = clock.now() + limit;
  for (;;) {
    if (process.poll()) return true;
    if (clock.now() >= deadline) return false;
    clock.sleep_for(kExitPoll);
  }
}

}  // namespace vorlane::amazon_rufus::services::attach
