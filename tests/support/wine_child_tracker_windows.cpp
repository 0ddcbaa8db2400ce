#include "support/wine_child_tracker.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/win32_text.hpp"
#include "support/test_browser_platform.hpp"

namespace vorlane_test {
namespace {

using browser_detail::read_proc_file;

constexpr const wchar_t* kMarkerVar = L"VORLANE_WINE_LAUNCH";

std::atomic<unsigned> launches{0};

std::wstring marker_value(unsigned n) { return std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(n); }

// Fields of /proc/PID/stat after the command name: state is [0], ppid [1], starttime [19].
std::vector<std::string> stat_fields(int pid) {
  const std::string stat = read_proc_file(std::to_string(pid) + "\\stat");
  const auto paren = stat.rfind(')');
  std::vector<std::string> fields;
  if (paren == std::string::npos) return fields;
  std::istringstream in(stat.substr(paren + 1));
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

bool has_marker(int pid, const std::string& entry) {
  const std::string environment = read_proc_file(std::to_string(pid) + "\\environ");
  return environment.find(std::string(1, '\0') + entry + '\0') != std::string::npos || environment.rfind(entry + '\0', 0) == 0;
}

// The Linux kill(1), started as Wine starts any Linux program.
void send(const std::wstring& signal, int pid) {
  std::wstring command = L"Z:\\bin\\kill " + signal + L" -- " + std::to_wstring(pid);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                       &info)) {
    if (info.hProcess != nullptr) {
      ::CloseHandle(info.hThread);
      ::CloseHandle(info.hProcess);
    }
  }
}

class LinuxChild : public platform::ForeignChild {
 public:
  LinuxChild(int pid, std::string start_time) : pid_(pid), start_time_(std::move(start_time)) {}
  int pid() const override { return pid_; }
  // No exit code reaches the Windows side: only that it is gone.
  std::optional<platform::ExitStatus> poll() override {
    const auto fields = stat_fields(pid_);
    if (fields.size() < 20 || fields[19] != start_time_ || fields[0] == "Z" || fields[0] == "X")
      return platform::ExitStatus{.known = false};
    return std::nullopt;
  }
  void stop() override {
    if (!poll()) send(L"-TERM", pid_);
  }
  void kill() override {
    if (!poll()) send(L"-KILL", pid_);
  }

 private:
  int pid_;
  std::string start_time_;
};

// The process that carries this start's marker while its parent does not: the
// started program itself (its own children inherit the marker too).
std::unique_ptr<platform::ForeignChild> track(const std::vector<std::string>&) {
  const unsigned n = launches.fetch_add(1);
  ::SetEnvironmentVariableW(kMarkerVar, marker_value(n + 1).c_str());
  const std::string entry = "VORLANE_WINE_LAUNCH=" + platform::win32::utf8_from_wide(marker_value(n));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const int pid : browser_detail::proc_pids()) {
      if (!has_marker(pid, entry)) continue;
      const auto fields = stat_fields(pid);
      if (fields.size() < 20 || has_marker(std::stoi(fields[1]), entry)) continue;
      return std::make_unique<LinuxChild>(pid, fields[19]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

void install_wine_child_tracker() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!under_wine()) return;
    ::SetEnvironmentVariableW(kMarkerVar, marker_value(0).c_str());
    platform::set_foreign_child_tracker(&track);
  });
}

}  // namespace vorlane_test
