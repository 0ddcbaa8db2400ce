#include "platform/files.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/win32_files.hpp"

namespace platform {
namespace {

using win32::UniqueHandle;

[[noreturn]] void throw_last_error(const std::string& what, const std::filesystem::path& path,
                                   DWORD error = ::GetLastError()) {
  throw std::system_error(win32::error_code_of(error), what + " " + utf8_from_path(path));
}

using win32::kShareAll;

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  UniqueHandle file(::CreateFileW(win32::long_path(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw_last_error("cannot open", path);
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) throw_last_error("cannot read", path);
    if (n == 0) break;
    content.append(buffer, n);
  }
  return content;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Opened without reading first: a device or pipe name is refused by its type.
  UniqueHandle file(::CreateFileW(win32::long_path(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid() || ::GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) return std::nullopt;
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (text.size() > max_bytes) return std::nullopt;  // grew past the limit meanwhile
      text.resize(std::min(text.size() * 2, max_bytes + 1));
    }
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size() - used, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(file.get(), text.data() + used, want, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    used += n;
  }
  text.resize(used);
  return text;
}

namespace win32 {

DWORD retry_while_held(const std::function<DWORD()>& attempt, Clock& clock) {
  constexpr double kFirstWait = 0.010;
  constexpr double kAllWaits = 1.0;
  DWORD error = attempt();
  double waited = 0;
  for (double step = kFirstWait; is_held_briefly(error) && waited < kAllWaits; step *= 2) {
    const double wait = std::min(step, kAllWaits - waited);
    clock.sleep_seconds(wait);
    waited += wait;
    error = attempt();
  }
  return error;
}

DWORD retry_while_held_quietly(const std::function<DWORD()>& attempt) noexcept {
  DWORD error = ERROR_SUCCESS;
  try {
    return retry_while_held([&] { return error = attempt(); });
  } catch (...) {
    return error;
  }
}

}  // namespace win32

}  // namespace platform
