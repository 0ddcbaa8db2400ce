#pragma once
// Browser attachment: probing a CDP endpoint, finding a browser executable,
// launching one on the owned profile, attach-or-launch, CDP close, profile removal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class Clock;
}
namespace automation {
class Browser;
}

namespace vorlane::amazon_rufus::services::attach {

inline constexpr int kDefaultCdpPort = 9222;

// --- endpoint probing ---

// cdp_url with every trailing "/" removed, then "/json/version".
std::string version_url(std::string_view cdp_url);
// One GET of the version URL, 1 s time-out: true for any status below 500.
// Request errors give false; anything else (an unparsable URL) propagates.
bool is_cdp_available(const std::string& cdp_url);
// Polls every 0.25 s until available, for max(timeout_seconds, 1) s. Throws
// ChromeCdpUnavailableError "Chrome CDP 端点不可用: " + cdp_url, the last
// request error nested when there was one.
void wait_for_cdp(const std::string& cdp_url, int timeout_seconds, platform::Clock& clock);
// The CDP URL's port; 9222 for none or 0. Throws std::invalid_argument for a bad port.
int resolve_cdp_port(std::string_view cdp_url);

// --- executable resolution ---

// Explicit path ("~" expanded), else the search path, else the install locations.
// Throws ChromeCdpUnavailableError with the not-found messages.
std::string resolve_chrome_path(const std::optional<std::string>& chrome_path);

// --- owned profile and launch ---

// $HOME/.vorlane/chrome-profiles
std::filesystem::path profile_root();
// profile_root()/amazon-rufus-<port>
std::filesystem::path owned_profile_dir(int port);
// The five-argument command line, nothing added.
std::vector<std::string> chrome_command_line(const std::string& executable, int port,
                                             const std::filesystem::path& profile_dir);

struct StartNewChromeOptions {
  std::string cdp_url;                     // REQUIRED: its port picks the profile and debugging port
  std::optional<std::string> chrome_path;  // explicit executable
};
// Creates the owned profile, switches DevTools auto-open off, starts the browser
// without waiting. Start failures: ChromeCdpUnavailableError, cause nested.
void start_new_chrome(const StartNewChromeOptions& options);

// Edits Default/Preferences and every "Profile */Preferences" of profile_dir.
void disable_auto_open_devtools(const std::filesystem::path& profile_dir);
// Edits one file; unreadable, non-JSON or unwritable files are left alone.
// Bytes that are not UTF-8 propagate an error.
void disable_auto_open_devtools_in_file(const std::filesystem::path& preference_file);

// --- attach orchestration and shutdown ---

struct EnsureCdpReadyOptions {
  std::string cdp_url;                     // REQUIRED
  int timeout_seconds = 1;                 // REQUIRED: the caller's clamped wait
  std::optional<std::string> chrome_path;
  bool launch_if_needed = false;           // probe once, launch when nothing answers
  bool new_chrome = false;                 // launch without probing
};
// true when this call started a browser process.
bool ensure_cdp_ready(const EnsureCdpReadyOptions& options, platform::Clock& clock);

// "Browser.close" over a browser-level CDP session; on any error falls back to
// the handle's close (when it has one), whose error propagates.
void close_new_chrome(automation::Browser& browser);

// --- owned profile removal ---

// Deletes the owned profile of cdp_url's port after the containment and name
// checks. Returns false when there is none. Throws ChromeCdpUnavailableError.
bool clear_owned_profile(const std::string& cdp_url);

}  // namespace vorlane::amazon_rufus::services::attach
