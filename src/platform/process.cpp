#include "platform/process.hpp"

#include "platform/child_tracker.hpp"

#include <mutex>
#include <utility>

namespace platform {
namespace {

struct InstalledTracker {
  std::mutex mutex;
  ChildTracker tracker;
};

// Function-local: a tracker may be installed by a static initializer.
InstalledTracker& installed_tracker() {
  static InstalledTracker installed;
  return installed;
}

}  // namespace

ChildTracker set_child_tracker(ChildTracker tracker) {
  auto& installed = installed_tracker();
  std::lock_guard lock(installed.mutex);
  std::swap(installed.tracker, tracker);
  return tracker;
}

std::unique_ptr<ForeignChild> track_child(const std::vector<std::string>& argv) {
  ChildTracker tracker;
  {
    auto& installed = installed_tracker();
    std::lock_guard lock(installed.mutex);
    tracker = installed.tracker;
  }
  // Outside the lock: a tracker may take its time to find the child.
  return tracker ? tracker(argv) : nullptr;
}

ChildProcess::ChildProcess(int pid) : pid_(pid) {}

ChildProcess::ChildProcess(int pid, void* handle) : pid_(pid), handle_(handle) {}

ChildProcess::ChildProcess(std::unique_ptr<ForeignChild> foreign) : pid_(0), foreign_(std::move(foreign)) {}

int ChildProcess::pid() const {
  if (foreign_) return foreign_->pid();
  return pid_;
}

std::string quote_windows_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each one
    // needs its own escape, and the quote one more.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote, trailing backslashes would escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& argument : argv) {
    if (!line.empty()) line += ' ';
    line += quote_windows_argument(argument);
  }
  return line;
}

}  // namespace platform
