#pragma once
// Browser attachment: probing a CDP endpoint, finding a browser executable,
// launching one on the owned profile, attach-or-launch, CDP close, profile removal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/endpoint.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"

namespace automation {
class Browser;
class CdpSession;
}

namespace vorlane::amazon_rufus::services::attach {

// --- endpoint probing ---

// One GET of the endpoint's version URL, 1 s time-out: its answer when the
// status is below 500. Request errors give nothing; anything else propagates.
std::optional<platform::HttpResponse> cdp_answer(const automation::CdpEndpoint& endpoint,
                                                 platform::Env& env = platform::system_env());
// cdp_answer(endpoint, env).has_value()
bool is_cdp_available(const automation::CdpEndpoint& endpoint, platform::Env& env = platform::system_env());
// Polls every 0.25 s until available, for max(timeout_seconds, 1) s, and
// returns the answer that came (the connection reads the WebSocket from it). Throws
// ChromeCdpUnavailableError "Chrome CDP 端点不可用: " + endpoint.shown, the
// last request error nested when there was one. With `launched`, a browser this
// call started that exits while nothing answers fails the wait at once, the
// cause naming its exit status.
platform::HttpResponse wait_for_cdp(const automation::CdpEndpoint& endpoint, int timeout_seconds, platform::Env& env,
                                   platform::ChildProcess* launched = nullptr);

// --- executable resolution ---

// Which rule found the executable, for the diagnosis to name it.
enum class ChromePathRule {
  explicit_path,     // --chrome-path; `source` is the path as given
  search_path,       // chrome or msedge on the search path; `source` is the name
  install_location,  // an install folder; `source` is its variable, or "/Applications"
  fallback_name,     // google-chrome, chromium, ... on the search path; `source` is the name
};
struct ChromePathFound {
  std::string path;
  ChromePathRule rule = ChromePathRule::explicit_path;
  std::string source;
};

// The path rules of a platform: which separators and drive prefixes it knows.
enum class PathStyle { posix, windows };
inline constexpr PathStyle kNativePathStyle = platform::kIsWindows ? PathStyle::windows : PathStyle::posix;
// The path as the process start must get it to run that very file: a bare name
// (no directory part: "/"; on Windows also a backslash or a drive "C:") is made
// relative to the working directory ("./"; on Windows a dot and a backslash),
// since a bare name would be looked up on the search path instead.
std::string launchable_path(const std::string& path, PathStyle style = kNativePathStyle);
// `relative` ("/"-separated) below the folder `base`, with the style's separator
// throughout; an empty base leaves it relative, as joining paths does.
std::string path_below(const std::string& base, std::string_view relative, PathStyle style = kNativePathStyle);

// Explicit path ("~" expanded), else the search path, else the install locations.
// Throws ChromeCdpUnavailableError with the not-found messages.
ChromePathFound find_chrome_path(const std::optional<std::string>& chrome_path,
                                 platform::Env& env = platform::system_env());
// find_chrome_path(chrome_path, env).path
std::string resolve_chrome_path(const std::optional<std::string>& chrome_path,
                                platform::Env& env = platform::system_env());

// --- owned profile and launch ---

// $HOME/.vorlane/chrome-profiles
std::filesystem::path profile_root(platform::Env& env = platform::system_env());
// profile_root()/amazon-rufus-<port>
std::filesystem::path owned_profile_dir(int port, platform::Env& env = platform::system_env());
// The five-argument command line, nothing added.
std::vector<std::string> chrome_command_line(const std::string& executable, int port,
                                             const std::filesystem::path& profile_dir);

struct StartNewChromeOptions {
  automation::CdpEndpoint endpoint;        // REQUIRED: its port picks the profile and debugging port
  std::optional<std::string> chrome_path;  // explicit executable
};
// Creates the owned profile, switches DevTools auto-open off, starts the browser
// without waiting and hands back its process. An endpoint that a launched
// browser cannot serve (not the IPv4 loopback address) is std::invalid_argument,
// before anything is touched. Start failures: ChromeCdpUnavailableError, cause nested.
platform::ChildProcess start_new_chrome(const StartNewChromeOptions& options, platform::Env& env = platform::system_env());

// Edits Default/Preferences and every "Profile */Preferences" of profile_dir.
void disable_auto_open_devtools(const std::filesystem::path& profile_dir, platform::Env& env = platform::system_env());
// Edits one file; unreadable, non-JSON or unwritable files are left alone.
// Bytes that are not UTF-8 propagate an error.
void disable_auto_open_devtools_in_file(const std::filesystem::path& preference_file,
                                        platform::Env& env = platform::system_env());

// --- attach orchestration and shutdown ---

struct EnsureCdpReadyOptions {
  automation::CdpEndpoint endpoint;        // REQUIRED
  int timeout_seconds = 1;                 // REQUIRED: the caller's clamped wait
  std::optional<std::string> chrome_path;
  bool launch_if_needed = false;           // probe once, launch when nothing answers
  bool new_chrome = false;                 // launch without probing
};
// The browser process this call started, or nothing when it only attached.
// `version`, when given, receives the /json/version answer of the one probe
// that answered, for the connection to read instead of asking again.
std::optional<platform::ChildProcess> ensure_cdp_ready(const EnsureCdpReadyOptions& options, platform::Env& env,
                                                       platform::HttpResponse* version = nullptr);

// The browser process id the connected browser reports (SystemInfo.getProcessInfo).
// Throws when it reports none.
int browser_process_id(automation::Browser& browser);
int browser_process_id(automation::CdpSession& session);
// Proves that the browser at the endpoint is the one this call launched; when
// another browser answers there (it held the port first), stops the launched
// one and throws ChromeCdpUnavailableError "Chrome CDP 端口已被另一个浏览器占用…".
void confirm_launched_browser(automation::Browser& browser, const automation::CdpEndpoint& endpoint,
                              platform::ChildProcess& launched, platform::Clock& clock);

// "Browser.close" over a browser-level CDP session; on any error falls back to
// the handle's close (when it has one), whose error propagates.
void close_new_chrome(automation::Browser& browser);
// close_new_chrome, then waits (up to 10 s) until the launched process is gone,
// so its profile is no longer written to when the call returns.
void close_launched_browser(automation::Browser& browser, platform::ChildProcess& launched, platform::Clock& clock);
// Waits up to `limit` for the process to exit; true when it has.
bool wait_for_exit(platform::ChildProcess& process, platform::Seconds limit, platform::Clock& clock);

// --- owned profile removal ---

// The live process on this host that holds the browser's lock on the profile
// (platform::lock_holder); nothing for no lock, a stale one, or another host's.
std::optional<int> profile_lock_holder(const std::filesystem::path& profile_dir,
                                       platform::Env& env = platform::system_env());
// Deletes the owned profile of the endpoint's port after the containment and
// name checks. Returns false when there is none. Throws ChromeCdpUnavailableError.
bool clear_owned_profile(const automation::CdpEndpoint& endpoint);

}  // namespace vorlane::amazon_rufus::services::attach
