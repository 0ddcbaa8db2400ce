// The owned profile's place on disk and the launch of a browser on it.

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/private_directory.hpp"
#include "platform/process.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/attach/messages.hpp"

namespace vorlane::amazon_rufus::services::attach {
namespace {

namespace fs = std::filesystem;

// Like create_directories, but a directory made here is private to the user
// (mode 0700, or the Windows equivalent), as the browser makes its own profile
// directories: the profile holds a logged-in session. Directories that already
// exist keep their permissions.
void create_private_directories(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) create_private_directories(parent);
  if (platform::create_private_directory(dir)) return;
  if (fs::is_directory(dir, ec)) return;  // made meanwhile by someone else
  // A file or a link that leads nowhere or in a loop: refused as the
  // removal refuses it, with what the system said as the cause.
  if (!ec) ec = std::make_error_code(std::errc::file_exists);
  try {
    throw fs::filesystem_error("cannot create directory", dir, ec);
  } catch (const fs::filesystem_error&) {
    std::throw_with_nested(
        domain::ChromeCdpUnavailableError(messages::kProfileNotDirectoryPrefix + platform::utf8_from_path(dir)));
  }
}

}  // namespace

fs::path profile_root(platform::Env& env) { return env.home_directory() / ".vorlane" / "chrome-profiles"; }

fs::path owned_profile_dir(int port, platform::Env& env) {
  return profile_root(env) / ("amazon-rufus-" + std::to_string(port));
}

std::vector<std::string> chrome_command_line(const std::string& executable, int port, const fs::path& profile_dir) {
  return {
      executable,
      "--remote-debugging-port=" + std::to_string(port),
      "--user-data-dir=" + platform::utf8_from_path(profile_dir),
      "--no-first-run",
      "--no-default-browser-check",
  };
}

platform::ChildProcess start_new_chrome(const StartNewChromeOptions& options, platform::Env& env) {
  // The browser would listen where this endpoint never looks, and stay behind.
  if (!options.endpoint.reaches_launched_browser())
    throw std::invalid_argument("a launched browser listens on 127.0.0.1 only, not on " + options.endpoint.host);
  const std::string resolved_chrome = resolve_chrome_path(options.chrome_path, env);
  const int port = options.endpoint.port;
  const fs::path profile_dir = owned_profile_dir(port, env);
  create_private_directories(profile_dir);
  disable_auto_open_devtools(profile_dir, env);
  try {
    return env.start_process(chrome_command_line(resolved_chrome, port, profile_dir));
  } catch (const std::system_error&) {
    std::throw_with_nested(domain::ChromeCdpUnavailableError(messages::kChromeStartFailed));
  }
}

}  // namespace vorlane::amazon_rufus::services::attach
