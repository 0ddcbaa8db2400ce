#pragma once
// Windows only, and only for the platform's own *_windows.cpp files: handle
// ownership, long paths and error codes shared by the file primitives.

#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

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
      return std::error_code(static_cast<int>(error), std::system_category());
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

}  // namespace platform::win32
