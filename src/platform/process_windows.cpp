#include "platform/process.hpp"

#include <windows.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/child_tracker.hpp"
#include "platform/environment.hpp"
#include "platform/win32_error.hpp"
#include "platform/win32_text.hpp"

namespace platform {

namespace {

// The Win32 failures of a start as the portable conditions the POSIX form gives.
std::system_error start_error(DWORD error, const std::string& what) {
  int code = 0;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME:
      code = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
      code = EACCES;
      break;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      code = ENOEXEC;
      break;
    default:
      return std::system_error(static_cast<int>(error), win32::windows_category(), what);
  }
  return std::system_error(code, std::generic_category(), what);
}

// The program to run: a name with a directory part as given, a bare name
// looked up on PATH (with PATHEXT). CreateProcessW's own search would try the
// current directory and this executable's folder first.
// A directory is refused as execve refuses it (Wine would say "invalid handle").
std::string application_name(const std::string& program) {
  std::string found = program;
  if (program.find_first_of("\\/:") == std::string::npos) {
    auto on_path = find_executable(program);
    if (!on_path) throw start_error(ERROR_FILE_NOT_FOUND, "cannot execute " + program);
    found = *on_path;
  }
  const DWORD attributes = ::GetFileAttributesW(win32::wide_from_utf8(found).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    throw start_error(ERROR_ACCESS_DENIED, "cannot execute " + program);
  return found;
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The one handle the program inherits: the null device, as its standard input,
// output and error.
class InheritList {
 public:
  explicit InheritList(HANDLE* handle) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size))
      throw std::system_error(static_cast<int>(::GetLastError()), win32::windows_category(), "cannot prepare a process start");
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle, sizeof *handle, nullptr,
                                     nullptr)) {
      const DWORD error = ::GetLastError();
      ::DeleteProcThreadAttributeList(list_);
      throw std::system_error(static_cast<int>(error), win32::windows_category(), "cannot prepare a process start");
    }
  }
  ~InheritList() { ::DeleteProcThreadAttributeList(list_); }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::string storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), handle_(other.handle_), foreign_(std::move(other.foreign_)), exited_(other.exited_) {
  other.pid_ = -1;
  other.handle_ = nullptr;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    handle_ = other.handle_;
    foreign_ = std::move(other.foreign_);
    exited_ = other.exited_;
    other.pid_ = -1;
    other.handle_ = nullptr;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

// The program runs on: it is in no job of ours that would end with the handle.
void ChildProcess::release() noexcept {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  pid_ = -1;
}

std::optional<ExitStatus> ChildProcess::poll() {
  if (exited_) return exited_;
  if (foreign_) {
    exited_ = foreign_->poll();
    return exited_;
  }
  if (handle_ == nullptr) return std::nullopt;
  const HANDLE process = static_cast<HANDLE>(handle_);
  if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) {
    exited_ = ExitStatus{.signaled = false, .number = static_cast<int>(code)};
  } else {
    exited_ = ExitStatus{.known = false};
  }
  // Like reaping: the id is free for reuse from now on, and nothing is ended by it.
  ::CloseHandle(process);
  handle_ = nullptr;
  return exited_;
}

void ChildProcess::stop() { kill(); }

// Through our own handle, only while the child has not been seen to exit.
void ChildProcess::kill() {
  if (exited_) return;
  if (foreign_) {
    foreign_->kill();
    return;
  }
  if (handle_ != nullptr) ::TerminateProcess(static_cast<HANDLE>(handle_), 1);
}

ChildProcess start_process(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty())
    throw std::system_error(ENOENT, std::generic_category(), "no program to start");
  const std::wstring application = win32::wide_from_utf8(application_name(argv[0]));
  std::wstring command_line = win32::wide_from_utf8(windows_command_line(argv));

  SECURITY_ATTRIBUTES inheritable{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr,
                                  .bInheritHandle = TRUE};
  Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr));
  if (null_device.get() == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(::GetLastError()), win32::windows_category(), "cannot open the null device");
  HANDLE inherited = null_device.get();
  InheritList inherit(&inherited);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited;
  startup.StartupInfo.hStdOutput = inherited;
  startup.StartupInfo.hStdError = inherited;
  startup.lpAttributeList = inherit.get();

  // No console (DETACHED_PROCESS) and a group of its own: the tool's Ctrl-C,
  // Ctrl-Break and console close never reach a browser the person may be
  // logged in to. Out of our job where the job allows it, so a job that ends
  // with the tool does not take the browser along.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS |
                      CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION info{};
  BOOL started = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                  flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup.StartupInfo, &info);
  DWORD error = started ? 0 : ::GetLastError();
  if (!started && error == ERROR_ACCESS_DENIED) {
    // A job that forbids breaking away refuses the whole start.
    info = {};
    started = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                               nullptr, &startup.StartupInfo, &info);
    error = started ? 0 : ::GetLastError();
  }
  if (!started) throw start_error(error, "cannot execute " + argv[0]);

  if (info.hProcess == nullptr) {
    // Started outside the system's process table: no handle, and the id and
    // thread handle are not real either. Only a tracker can follow it.
    return ChildProcess(track_child(argv));
  }
  ::CloseHandle(info.hThread);
  return ChildProcess(static_cast<int>(info.dwProcessId), info.hProcess);
}

}  // namespace platform
