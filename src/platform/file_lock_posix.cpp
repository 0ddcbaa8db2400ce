#include "platform/file_lock.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>
#include <string>
#include <system_error>

namespace platform {

std::optional<int> lock_holder(const std::filesystem::path& lock) {
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink(lock, ec).string();
  if (ec) return std::nullopt;
  const auto dash = target.rfind('-');
  if (dash == std::string::npos || dash + 1 == target.size() || target.size() - dash > 11) return std::nullopt;
  long long pid = 0;
  for (const char ch : target.substr(dash + 1)) {
    if (ch < '0' || ch > '9') return std::nullopt;
    pid = pid * 10 + (ch - '0');
  }
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  // A shared home: a lock written on another host names a process of that host.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || target.compare(0, dash, host) != 0) return std::nullopt;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::nullopt;
  // A process killed but not yet reaped still answers the signal test.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X'))
      return std::nullopt;
  }
  return static_cast<int>(pid);
}

}  // namespace platform
