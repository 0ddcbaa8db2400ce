#pragma once
// Windows only, and only for the platform's own *_windows.cpp files: handle
// ownership, long paths and error codes shared by the file primitives.

#include <windows.h>
#include <winternl.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/clock.hpp"
#include "platform/win32_error.hpp"

namespace platform::win32 {

// Owns a kernel handle and closes it on destruction.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  HANDLE get() const noexcept { return handle_; }
  bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  void reset() noexcept {
    if (valid()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

// The usual Win32 failures as the portable conditions callers compare with
// (std::errc::no_such_file_or_directory...); any other keeps its Windows code.
inline std::error_code error_code_of(DWORD error) {
  int mapped = 0;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      mapped = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
      mapped = EACCES;
      break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      mapped = EBUSY;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      mapped = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      mapped = ENOSPC;
      break;
    case ERROR_DIR_NOT_EMPTY:
      mapped = ENOTEMPTY;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      mapped = ENAMETOOLONG;
      break;
    case ERROR_DIRECTORY:
      mapped = ENOTDIR;
      break;
    case ERROR_CANT_RESOLVE_FILENAME:
      mapped = ELOOP;
      break;
    default:
      return std::error_code(static_cast<int>(error), windows_category());
  }
  return std::error_code(mapped, std::generic_category());
}

// Absolute, "." and ".." resolved, `\` separators, with the `\\?\` prefix
// that lifts the 260-character limit (it also turns off the name parsing
// that the prefix skips, hence the normalising first).
inline std::wstring long_path(const std::filesystem::path& path) {
  std::wstring text = std::filesystem::absolute(path).lexically_normal().make_preferred().wstring();
  if (text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return text;
  if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

inline std::error_code error_code_of_status(NTSTATUS status) { return error_code_of(::RtlNtStatusToDosError(status)); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// `name` inside the directory `root`; a reparse point at the name is opened
// itself, never followed. `disposition` FILE_CREATE makes it, with `security`.
inline NTSTATUS open_at(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG options, UniqueHandle& out,
                        ULONG disposition = FILE_OPEN, PSECURITY_DESCRIPTOR security = nullptr,
                        ULONG share = kShareAll) {
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.data());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, security);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status = ::NtCreateFile(
      &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
      options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
  if (NT_SUCCESS(status)) out = UniqueHandle(handle);
  return status;
}

inline bool is_gone(NTSTATUS status) {
  const ULONG error = ::RtlNtStatusToDosError(status);
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// How a rename or deletion fails while another program (an antivirus, an
// indexer) holds a new file for a moment.
inline bool is_held_briefly(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
}

// Runs `attempt` (it returns ERROR_SUCCESS or the Win32 error) again while it
// fails as is_held_briefly says, after waits through `clock` that grow from
// 10 ms to about a second in all; returns the last attempt's error. An
// interruption ends the waiting with platform::InterruptedError.
DWORD retry_while_held(const std::function<DWORD()>& attempt, Clock& clock = real_clock());
// The same for a cleanup on the way out: an interruption only ends the retries.
DWORD retry_while_held_quietly(const std::function<DWORD()>& attempt) noexcept;

}  // namespace platform::win32
