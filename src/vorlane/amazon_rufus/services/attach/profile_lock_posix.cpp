// Whether a running browser holds the owned profile: Chromium's SingletonLock.

#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace vorlane::amazon_rufus::services::attach {

namespace fs = std::filesystem;

// The process that holds Chromium's lock on the profile, while it lives. The
// lock is a link to "host-pid"; a lock left by a browser that is gone, or
// written on another host (a shared home), holds nothing here.
std::optional<pid_t> profile_lock_holder(const fs::path& profile_dir) {
  std::error_code ec;
  const std::string target = fs::read_symlink(profile_dir / "SingletonLock", ec).string();
  if (ec) return std::nullopt;
  const auto dash = target.rfind('-');
  if (dash == std::string::npos || dash + 1 == target.size() || target.size() - dash > 11) return std::nullopt;
  long long pid = 0;
  for (const char ch : target.substr(dash + 1)) {
    if (ch < '0' || ch > '9') return std::nullopt;
    pid = pid * 10 + (ch - '0');
  }
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || target.compare(0, dash, host) != 0) return std::nullopt;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::nullopt;
  // A browser killed but not yet reaped still answers the signal test.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X'))
      return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

}  // namespace vorlane::amazon_rufus::services::attach
