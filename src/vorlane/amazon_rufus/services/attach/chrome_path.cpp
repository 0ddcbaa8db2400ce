// Finding a Chrome or Edge executable: the caller's path, the search path, the
// Windows install locations, then the usual Linux command names and macOS bundles.

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/attach/messages.hpp"

namespace vorlane::amazon_rufus::services::attach {
namespace {

namespace fs = std::filesystem;

constexpr std::array kSearchNames = {"chrome.exe", "chrome", "msedge.exe", "msedge"};

struct InstallLocation {
  const char* variable;
  const char* relative;
};
constexpr std::array kInstallLocations = {
    InstallLocation{"ProgramFiles", "Google/Chrome/Application/chrome.exe"},
    InstallLocation{"ProgramFiles(x86)", "Google/Chrome/Application/chrome.exe"},
    InstallLocation{"LOCALAPPDATA", "Google/Chrome/Application/chrome.exe"},
    InstallLocation{"ProgramFiles", "Microsoft/Edge/Application/msedge.exe"},
    InstallLocation{"ProgramFiles(x86)", "Microsoft/Edge/Application/msedge.exe"},
    InstallLocation{"LOCALAPPDATA", "Microsoft/Edge/Application/msedge.exe"},
};

// Only reached when none of the above finds anything, so a Linux or macOS user
// with a browser installed under its usual name is not turned away.
constexpr std::array kUnixSearchNames = {"google-chrome",  "google-chrome-stable", "chromium",
                                         "chromium-browser", "microsoft-edge",     "microsoft-edge-stable"};
constexpr std::array kMacBundles = {
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "/Applications/Chromium.app/Contents/MacOS/Chromium",
    "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
};

// Any kind of entry, following symbolic links. "Not there" answers (missing,
// a file used as a directory, a link loop) mean false; any other failure of the
// query itself propagates.
bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) {
    const int code = ec.value();
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
      if (code == ENOENT || code == ENOTDIR || code == ELOOP || code == EBADF || code == ENAMETOOLONG)
        return false;
    }
    throw fs::filesystem_error("cannot test path", path, ec);
  }
  return fs::exists(status);
}

bool is_separator(char c, PathStyle style) { return c == '/' || (style == PathStyle::windows && c == '\\'); }

}  // namespace

std::string launchable_path(const std::string& path, PathStyle style) {
  const bool has_directory =
      std::any_of(path.begin(), path.end(), [style](char c) { return is_separator(c, style); }) ||
      (style == PathStyle::windows && path.size() >= 2 && path[1] == ':');
  if (has_directory) return path;
  return (style == PathStyle::windows ? ".\\" : "./") + path;
}

std::string path_below(const std::string& base, std::string_view relative, PathStyle style) {
  std::string out = base;
  // A drive alone ("C:") stays drive-relative, as joining paths makes it.
  if (!out.empty() && !is_separator(out.back(), style) && !(style == PathStyle::windows && out.back() == ':'))
    out += style == PathStyle::windows ? '\\' : '/';
  for (const char c : relative) out += (c == '/' && style == PathStyle::windows) ? '\\' : c;
  return out;
}

ChromePathFound find_chrome_path(const std::optional<std::string>& chrome_path, platform::Env& env) {
  if (chrome_path && !chrome_path->empty()) {
    const std::string candidate = platform::expand_user(*chrome_path);
    if (exists_following_links(platform::path_from_utf8(candidate)))
      return {launchable_path(candidate), ChromePathRule::explicit_path, *chrome_path};
    throw domain::ChromeCdpUnavailableError(std::string(messages::kChromePathMissingPrefix) + *chrome_path);
  }

  for (const char* name : kSearchNames) {
    if (auto found = platform::find_executable(name)) return {*found, ChromePathRule::search_path, name};
  }

  for (const auto& location : kInstallLocations) {
    const std::string candidate = path_below(env.get_env(location.variable).value_or(""), location.relative);
    if (exists_following_links(platform::path_from_utf8(candidate)))
      return {candidate, ChromePathRule::install_location, location.variable};
  }

  for (const char* name : kUnixSearchNames) {
    if (auto found = platform::find_executable(name)) return {*found, ChromePathRule::fallback_name, name};
  }
  for (const char* bundle : kMacBundles) {
    if (exists_following_links(bundle)) return {bundle, ChromePathRule::install_location, "/Applications"};
  }

  throw domain::ChromeCdpUnavailableError(messages::kChromeNotFound);
}

std::string resolve_chrome_path(const std::optional<std::string>& chrome_path, platform::Env& env) {
  return find_chrome_path(chrome_path, env).path;
}

}  // namespace vorlane::amazon_rufus::services::attach
