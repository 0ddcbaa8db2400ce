// Running a program for end-to-end tests on Windows: CreateProcessW with both
// output streams piped and the process handle kept until finish_program.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cwctype>

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/program_run.hpp"
#include "support/windows_host.hpp"

namespace vorlane_test {
namespace {

using windows_detail::wide;

// Variable names compare without case on Windows.
std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(towupper(c));
  return s;
}

std::wstring environment_with(const std::map<std::string, std::string>& env) {
  std::map<std::wstring, std::wstring> added;
  for (const auto& [name, value] : env) added[upper(wide(name))] = wide(name) + L"=" + wide(value);
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* e = strings; *e; e += wcslen(e) + 1) {
    const std::wstring entry(e);
    const auto eq = entry.find(L'=', 1);
    if (added.count(upper(entry.substr(0, eq)))) continue;
    block += entry;
    block.push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [key, entry] : added) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// The handles of started programs, by PID, until finish_program.
std::mutex handles_mutex;
std::map<pid_t, HANDLE> handles;

}  // namespace

Started start_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    ADD_FAILURE() << "CreatePipe failed";
    return {};
  }
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  std::vector<std::wstring> args;
  for (const auto& a : argv) args.push_back(wide(a));
  std::wstring command = windows_detail::command_line(args);
  std::wstring environment = environment_with(env);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr,
                                      &startup, &info);
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(nul);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    ADD_FAILURE() << "cannot start " << argv[0] << " (error " << GetLastError() << ")";
    return {};
  }
  CloseHandle(info.hThread);
  const auto pid = static_cast<pid_t>(info.dwProcessId);
  {
    std::lock_guard lock(handles_mutex);
    handles[pid] = info.hProcess;
  }
  return {pid, _open_osfhandle(reinterpret_cast<intptr_t>(out_read), _O_RDONLY | _O_BINARY),
          _open_osfhandle(reinterpret_cast<intptr_t>(err_read), _O_RDONLY | _O_BINARY)};
}

Run finish_program(const Started& started, std::chrono::milliseconds limit) {
  Run run;
  if (started.pid < 0) return run;
  HANDLE process = nullptr;
  {
    std::lock_guard lock(handles_mutex);
    auto it = handles.find(started.pid);
    if (it != handles.end()) {
      process = it->second;
      handles.erase(it);
    }
  }
  auto drain = [](int fd, std::string* sink) {
    char buffer[8192];
    for (int n; (n = _read(fd, buffer, sizeof buffer)) > 0;) sink->append(buffer, static_cast<size_t>(n));
    _close(fd);
  };
  std::thread out(drain, started.out_fd, &run.out);
  std::thread err(drain, started.err_fd, &run.err);
  if (process && WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_TIMEOUT) {
    ADD_FAILURE() << "still running after " << limit.count() << " ms";
    TerminateProcess(process, 137);
    WaitForSingleObject(process, INFINITE);
  }
  out.join();
  err.join();
  DWORD code = 0;
  if (process) {
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
  }
  run.exit_code = static_cast<int>(code);
  return run;
}

}  // namespace vorlane_test
