#include "platform/files.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "platform/win32_files.hpp"

namespace platform {
namespace {

using win32::UniqueHandle;

[[noreturn]] void throw_last_error(const std::string& what, const std::filesystem::path& path,
                                   DWORD error = ::GetLastError()) {
  throw std::system_error(win32::error_code_of(error), what + " " + utf8_from_path(path));
}

using win32::kShareAll;

// Removes the temporary file unless released: on every failure path.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile() {
    handle.reset();
    if (path_.empty()) return;
    const std::wstring wide = win32::long_path(path_);
    win32::retry_while_held_quietly([&] { return ::DeleteFileW(wide.c_str()) ? ERROR_SUCCESS : ::GetLastError(); });
  }
  TempFile(TempFile&& other) noexcept : handle(std::move(other.handle)), path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

  UniqueHandle handle;

 private:
  std::filesystem::path path_;
};

std::wstring random_suffix() {
  static constexpr wchar_t kChars[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::wstring suffix;
  for (int i = 0; i < 6; ++i) suffix += kChars[random() % (sizeof kChars / sizeof kChars[0] - 1)];
  return suffix;
}

// A new file beside `target` that nobody else may open meanwhile.
TempFile create_beside(const std::filesystem::path& target, const wchar_t* tag) {
  const std::filesystem::path dir = target.parent_path();
  for (int attempt = 0;; ++attempt) {
    TempFile temp(dir / (L"." + target.filename().wstring() + tag + random_suffix()));
    temp.handle = UniqueHandle(::CreateFileW(win32::long_path(temp.path()).c_str(), GENERIC_WRITE | DELETE, 0,
                                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (temp.handle.valid()) return temp;
    const DWORD error = ::GetLastError();
    temp.release();  // not ours: it was never created
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 99)
      throw_last_error("cannot create a temporary file beside", target, error);
  }
}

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

void replace_held_file(const std::filesystem::path& target, const std::filesystem::path& replacement,
                       DWORD refused) {
  const std::wstring wide_target = long_path(target);
  const std::wstring wide_temp = long_path(replacement);
  // Only a file is swapped so: a folder or anything else in its place stays.
  const DWORD attributes = ::GetFileAttributesW(wide_target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
    throw_last_error("cannot replace", target, refused);
  // The old file goes to a backup name first, so that a failure half-way
  // can put it back rather than leave it under a name nobody knows.
  TempFile backup = create_beside(target, L".old-");
  backup.handle.reset();
  ::DeleteFileW(win32::long_path(backup.path()).c_str());  // only its name is wanted
  const std::wstring wide_backup = win32::long_path(backup.path());
  const DWORD replace_error = retry_while_held([&] {
    return ::ReplaceFileW(wide_target.c_str(), wide_temp.c_str(), wide_backup.c_str(),
                          REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr)
               ? ERROR_SUCCESS
               : ::GetLastError();
  });
  if (replace_error == ERROR_SUCCESS) return;  // the backup is deleted with `backup`
  if (replace_error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    // The old file sits under the backup name and the new one could not take
    // its place: the old one goes back.
    const bool restored = ::MoveFileExW(wide_backup.c_str(), wide_target.c_str(), MOVEFILE_WRITE_THROUGH);
    const DWORD restore_error = ::GetLastError();
    const std::filesystem::path kept = backup.path();
    backup.release();  // restored, or the only copy of the old content: never deleted
    if (!restored) throw_last_error("cannot restore " + utf8_from_path(target) + " from", kept, restore_error);
  }
  throw_last_error("cannot replace", target, replace_error);
}

}  // namespace win32

}  // namespace platform
