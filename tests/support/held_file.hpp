#pragma once
// Windows tests only: a file held open for a moment, sharing nothing, as an
// antivirus or an indexer holds a file that was just written.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vorlane_test {

class HeldFile {
 public:
  // Holds `path` from now until `span` has passed (or for good when `span` is zero: until destroyed).
  HeldFile(const std::filesystem::path& path, std::chrono::milliseconds span)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr)) {
    if (span.count() > 0) thread_ = std::thread([this, span] {
      std::this_thread::sleep_for(span);
      release();
    });
  }
  ~HeldFile() {
    if (thread_.joinable()) thread_.join();
    release();
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  void release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
  HANDLE handle_;
  std::thread thread_;
};

}  // namespace vorlane_test
