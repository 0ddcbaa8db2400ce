// Under Wine a Linux program (the test browser, through
// wine-chromium-test-wrapper) starts outside Windows' process table: no process
// handle, no real id. Linked into every Windows test program and into
// vorlane-wine-test.exe, this tracker follows such a child by the Linux PID the
// wrapper appends to $VORLANE_WRAPPER_PID_FILE: watched through /proc, stopped
// with kill(1). Several programs may share one list (a test and the tool it
// runs), so each PID is claimed once, by a file made beside the list.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_tracker.hpp"
#include "support/windows_host.hpp"

namespace vorlane_test::windows_detail {
namespace {

// The wrapper writes its PID once bash runs it, a moment after the start.
constexpr auto kWrapperWait = std::chrono::seconds(20);

class LinuxChild : public platform::ForeignChild {
 public:
  LinuxChild(long pid, std::string start_time) : pid_(pid), start_time_(std::move(start_time)) {}
  int pid() const override { return static_cast<int>(pid_); }
  // Gone, a zombie, or its PID taken by a later process. No exit code
  // reaches this side, only that it ended.
  std::optional<platform::ExitStatus> poll() override {
    const auto fields = linux_proc_stat(pid_);
    if (linux_process_ended(pid_) || fields.size() < 20 || fields[19] != start_time_)
      return platform::ExitStatus{.known = false};
    return std::nullopt;
  }
  void stop() override {
    if (!poll()) linux_kill(L"-TERM", pid_);
  }
  void kill() override {
    if (!poll()) linux_kill(L"-KILL", pid_);
  }

 private:
  long pid_;
  std::string start_time_;
};

std::optional<std::wstring> environment_variable(const wchar_t* name) {
  std::wstring value(32767, L'\0');
  const DWORD size = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (size == 0 || size >= value.size()) return std::nullopt;
  value.resize(size);
  return value;
}

bool claim(const std::wstring& pid_file, long pid) {
  const std::wstring mark = pid_file + L".claimed-" + std::to_wstring(pid);
  const HANDLE file = CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

std::vector<long> listed_pids(const std::wstring& pid_file) {
  std::vector<long> pids;
  std::ifstream in{std::filesystem::path(pid_file)};
  for (std::string line; std::getline(in, line);) {
    try {
      pids.push_back(std::stol(line));
    } catch (const std::exception&) {
      // a line still being written
    }
  }
  return pids;
}

// The first PID of the list that no start has claimed yet. Without a list (a
// program that is not the wrapper) nothing can be followed.
std::unique_ptr<platform::ForeignChild> follow_by_listed_pid(const std::vector<std::string>&) {
  const auto pid_file = environment_variable(L"VORLANE_WRAPPER_PID_FILE");
  if (!pid_file) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + kWrapperWait;
  for (;;) {
    for (const long pid : listed_pids(*pid_file)) {
      if (!claim(*pid_file, pid)) continue;
      const auto fields = linux_proc_stat(pid);
      return std::make_unique<LinuxChild>(pid, fields.size() < 20 ? std::string() : fields[19]);
    }
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

const bool installed = [] {
  platform::set_child_tracker(follow_by_listed_pid);
  return true;
}();

}  // namespace
}  // namespace vorlane_test::windows_detail
