// The --output file on Windows. The same guarantees as on POSIX: no folder,
// no device but the two a person names on purpose (NUL and the console, written
// in place), no symbolic link or junction followed blindly (one of another
// user's is refused, a dangling one or a loop too), a file of another user
// refused; a new or regular file replaced whole by a private temporary file
// (only the user, SYSTEM and the Administrators may open it, as 0600 leaves
// it to its owner and root) renamed relative to the open folder.

#include "cli/output.hpp"
#include "cli/output_file.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cwctype>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/failure.hpp"
#include "platform/files.hpp"
#include "platform/win32_files.hpp"

namespace vorlane::cli {
namespace {

namespace fs = std::filesystem;
using platform::win32::UniqueHandle;

constexpr std::wstring_view kTempPrefix = L".vorlane-";
constexpr int kTempSuffixLength = 6;
constexpr int kTempAttempts = 100;
constexpr std::size_t kMaxNameLength = 255;  // UTF-16 units, as NTFS counts

enum class Kind { absent, regular, in_place };

struct Target {
  UniqueHandle dir;
  fs::path dir_path;
  std::wstring name;
  std::string shown;     // the path that led here, for messages
  std::wstring device;   // in place: what is opened
  Kind kind = Kind::absent;
};

[[noreturn]] void refuse(const std::string& why, const std::string& path) {
  throw UsageError("--output " + why + ": " + path);
}

[[noreturn]] void fail(DWORD error, const std::string& what, const std::string& path) {
  throw std::system_error(platform::win32::error_code_of(error), what + " " + path);
}

std::wstring lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
  return text;
}

// "NUL" (nowhere) and "CON" (the console), as a person writes them on purpose.
std::optional<std::wstring> named_device(const std::wstring& path) {
  const std::wstring name = lower(path);
  if (name == L"nul" || name == L"\\\\.\\nul") return L"NUL";
  if (name == L"con" || name == L"conout$" || name == L"\\\\.\\con" || name == L"\\\\.\\conout$") return L"CONOUT$";
  return std::nullopt;
}

// A name Windows takes for a device in any folder ("nul.json", "COM1"): not a file.
bool is_reserved_name(const std::wstring& name) {
  std::wstring stem = lower(name.substr(0, name.find(L'.')));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  if (stem == L"con" || stem == L"prn" || stem == L"aux" || stem == L"nul" || stem == L"conin$" ||
      stem == L"conout$")
    return true;
  return stem.size() == 4 && (stem.starts_with(L"com") || stem.starts_with(L"lpt")) && stem[3] >= L'1' &&
         stem[3] <= L'9';
}

// "a\b" -> {"a", "b"}, "C:\b" -> {"C:\", "b"}, "b" -> {".", "b"}, "a\" -> {"a", ""},
// "C:b" -> {"C:", "b"} (b in the current folder of drive C).
std::pair<std::wstring, std::wstring> split_last(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) {
    if (path.size() >= 2 && path[1] == L':' && std::iswalpha(path[0])) return {path.substr(0, 2), path.substr(2)};
    return {L".", path};
  }
  const std::wstring before = path.substr(0, slash);
  const bool root = before.empty() || (before.size() == 2 && before[1] == L':');
  return {root ? path.substr(0, slash + 1) : before, path.substr(slash + 1)};
}

struct Sid {
  std::vector<unsigned char> buffer;  // TOKEN_USER
  PSID get() const { return reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid; }
};

Sid current_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) fail(::GetLastError(), "无法查看", "token");
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  Sid sid{std::vector<unsigned char>(size)};
  const BOOL got = size > 0 && ::GetTokenInformation(token, TokenUser, sid.buffer.data(), size, &size);
  const DWORD error = ::GetLastError();
  ::CloseHandle(token);
  if (!got) fail(error, "无法查看", "token");
  return sid;
}

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  const std::string out = platform::utf8_from_path(fs::path(text));
  ::LocalFree(text);
  return out;
}

// The owner of what `handle` is open on; nothing on a file system without owners (FAT).
struct Owner {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID sid = nullptr;
  ~Owner() {
    if (descriptor) ::LocalFree(descriptor);
  }
};

bool owner_of(HANDLE handle, Owner& owner) {
  return ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner.sid, nullptr, nullptr,
                           nullptr, &owner.descriptor) == ERROR_SUCCESS &&
         owner.sid != nullptr;
}

// The caller's own: its user, or a group it acts as (the Administrators, from
// an elevated prompt, own what that prompt makes).
bool is_callers(PSID sid) {
  if (::EqualSid(sid, current_user().get())) return true;
  BOOL member = FALSE;
  return ::CheckTokenMembership(nullptr, sid, &member) && member;
}

// Links of SYSTEM and the Administrators are trusted as root's are on POSIX.
bool trusted_link_owner(PSID sid) {
  return is_callers(sid) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

Target resolve(const std::string& path, int links = 0) {
  Target t;
  t.shown = path;
  const std::wstring wide = platform::path_from_utf8(path).wstring();
  if (const auto device = named_device(wide)) {
    t.device = *device;
    t.kind = Kind::in_place;
    return t;
  }
  const auto [dir_text, name] = split_last(wide);
  const std::string dir_shown = platform::utf8_from_path(fs::path(dir_text));
  if (name.empty() || name == L"." || name == L"..") refuse("指向一个目录", path);
  t.dir_path = fs::path(dir_text);
  t.dir = UniqueHandle(::CreateFileW(platform::win32::long_path(t.dir_path).c_str(),
                                     FILE_ADD_FILE | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, platform::win32::kShareAll,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!t.dir.valid()) {
    if (::GetLastError() == ERROR_FILENAME_EXCED_RANGE) refuse("的路径过长", path);
    refuse("所在的目录不存在或不可写", dir_shown);
  }
  BY_HANDLE_FILE_INFORMATION dir_info{};
  if (!::GetFileInformationByHandle(t.dir.get(), &dir_info) || !(dir_info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    refuse("所在的目录不存在或不可写", dir_shown);
  if (name.size() > kMaxNameLength) refuse("的文件名过长", path);
  // "a.json:x" is a hidden stream of a.json, not a file of its own; and the
  // system drops a final dot or space, so other programs could not open the name.
  if (name.find(L':') != std::wstring::npos) refuse("的文件名含有 \":\"，在 Windows 上那是另一个文件的备用数据流", path);
  if (name.back() == L'.' || name.back() == L' ') refuse("的文件名以 \".\" 或空格结尾，Windows 程序无法按此名打开", path);
  if (is_reserved_name(name)) refuse("不是普通文件、FIFO 或字符设备", path);
  t.name = name;

  UniqueHandle node;
  const NTSTATUS status =
      platform::win32::open_at(t.dir.get(), name, FILE_READ_ATTRIBUTES | READ_CONTROL, 0, node);
  if (platform::win32::is_gone(status)) {
    t.kind = Kind::absent;
    return t;
  }
  if (!NT_SUCCESS(status)) fail(::RtlNtStatusToDosError(status), "无法查看 --output", path);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(node.get(), FileAttributeTagInfo, &tag, sizeof tag))
    fail(::GetLastError(), "无法查看 --output", path);

  const bool link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag);
  if (link) {
    Owner owner;
    if (owner_of(node.get(), owner) && !trusted_link_owner(owner.sid)) refuse("经过属于其他用户的符号链接，拒绝跟随", path);
    if (links > 0) refuse("的符号链接层数过多或成环", path);
    // Followed by the system, all the way: what it leads to is checked as if named.
    UniqueHandle followed(::CreateFileW(platform::win32::long_path(t.dir_path / name).c_str(), FILE_READ_ATTRIBUTES,
                                        platform::win32::kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                        nullptr));
    if (!followed.valid()) {
      if (::GetLastError() == ERROR_CANT_RESOLVE_FILENAME) refuse("的符号链接层数过多或成环", path);
      refuse("是无法解析的符号链接", path);
    }
    std::wstring final_path(32768, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(followed.get(), final_path.data(),
                                                static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= final_path.size()) refuse("是无法解析的符号链接", path);
    final_path.resize(n);
    if (final_path.starts_with(L"\\\\?\\UNC\\")) {
      final_path = L"\\\\" + final_path.substr(8);
    } else if (final_path.starts_with(L"\\\\?\\")) {
      final_path = final_path.substr(4);
    }
    return resolve(platform::utf8_from_path(fs::path(final_path)), links + 1);
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) refuse("指向一个目录", path);
  if (::GetFileType(node.get()) != FILE_TYPE_DISK || (tag.FileAttributes & FILE_ATTRIBUTE_DEVICE))
    refuse("不是普通文件、FIFO 或字符设备", path);
  // The result must stay the caller's own: not handed to, nor read by, another user.
  Owner owner;
  if (owner_of(node.get(), owner) && !is_callers(owner.sid))
    refuse("属于其他用户 (" + sid_text(owner.sid) + ")，拒绝写入", path);
  t.kind = Kind::regular;
  return t;
}

void write_all(HANDLE handle, std::string_view text, const std::string& shown) {
  while (!text.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(handle, text.data(), chunk, &n, nullptr)) fail(::GetLastError(), "无法写入 --output", shown);
    text.remove_prefix(n);
  }
}

void write_in_place(const Target& t, std::string_view text) {
  UniqueHandle device(::CreateFileW(t.device.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  if (!device.valid()) fail(::GetLastError(), "无法打开 --output", t.shown);
  write_all(device.get(), text, t.shown);
}

std::wstring temp_name() {
  static constexpr std::wstring_view kChars = L"abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::wstring name(kTempPrefix);
  for (int i = 0; i < kTempSuffixLength; ++i) name += kChars[random() % kChars.size()];
  return name;
}

// Only the user, SYSTEM and the Administrators, nothing inherited from the folder.
struct PrivateDescriptor {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  explicit PrivateDescriptor(const std::string& shown) {
    const std::wstring user = platform::path_from_utf8(sid_text(current_user().get())).wstring();
    const std::wstring sddl = L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)(A;;FA;;;BA)";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
      fail(::GetLastError(), "无法设置权限", shown);
  }
  ~PrivateDescriptor() { ::LocalFree(descriptor); }
  PrivateDescriptor(const PrivateDescriptor&) = delete;
  PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;
};

// Removes the temporary file unless it was renamed into place.
class TempEntry {
 public:
  TempEntry(UniqueHandle handle, fs::path path) : handle_(std::move(handle)), path_(std::move(path)) {}
  ~TempEntry() {
    if (path_.empty()) return;
    FILE_DISPOSITION_INFO remove{TRUE};
    if (handle_.valid() && ::SetFileInformationByHandle(handle_.get(), FileDispositionInfo, &remove, sizeof remove))
      return;
    handle_.reset();
    const std::wstring wide = platform::win32::long_path(path_);
    platform::win32::retry_while_held_quietly(
        [&] { return ::DeleteFileW(wide.c_str()) ? ERROR_SUCCESS : ::GetLastError(); });
  }
  TempEntry(const TempEntry&) = delete;
  TempEntry& operator=(const TempEntry&) = delete;
  HANDLE handle() const { return handle_.get(); }
  const fs::path& path() const { return path_; }
  void close() { handle_.reset(); }
  void release() { path_.clear(); }

 private:
  UniqueHandle handle_;
  fs::path path_;
};

// Renames what `handle` is open on to `name` in the folder `dir`, the name
// taken relative to the open folder (the kernel call: kernel32's form wants a
// whole path). Sets the last error on failure.
bool rename_at(HANDLE handle, HANDLE dir, const std::wstring& name, bool replace) {
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = dir;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = ::NtSetInformationFile(handle, &io, info, static_cast<ULONG>(buffer.size()),
                                                 FileRenameInformation);
  if (NT_SUCCESS(status)) return true;
  ::SetLastError(::RtlNtStatusToDosError(status));
  return false;
}

void replace_by_rename(const Target& t, std::string_view text) {
  const PrivateDescriptor security(t.shown);
  UniqueHandle created;
  std::wstring name;
  for (int attempt = 0; !created.valid(); ++attempt) {
    name = temp_name();
    const NTSTATUS status =
        platform::win32::open_at(t.dir.get(), name, GENERIC_WRITE | DELETE, FILE_NON_DIRECTORY_FILE, created,
                                 FILE_CREATE, security.descriptor, 0);
    const DWORD error = NT_SUCCESS(status) ? ERROR_SUCCESS : ::RtlNtStatusToDosError(status);
    if (error != ERROR_SUCCESS && ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) ||
                                   attempt + 1 == kTempAttempts))
      fail(error, "无法在 --output 旁创建临时文件", t.shown);
  }
  TempEntry temp(std::move(created), t.dir_path / name);
  write_all(temp.handle(), text, t.shown);
  if (!::FlushFileBuffers(temp.handle())) fail(::GetLastError(), "无法写入 --output", t.shown);
  // A new name: whatever appeared there since it was looked at is not replaced.
  const DWORD error = platform::win32::retry_while_held([&] {
    return rename_at(temp.handle(), t.dir.get(), t.name, t.kind == Kind::regular) ? ERROR_SUCCESS : ::GetLastError();
  });
  if (error == ERROR_SUCCESS) {
    temp.release();
    return;
  }
  if (t.kind != Kind::regular || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION))
    fail(error, "无法替换 --output", t.shown);
  // Another program holds the old result open: swapped in under its handle.
  // The swap keeps the old file's permissions, so they are made private first.
  temp.close();
  const fs::path target = t.dir_path / t.name;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(security.descriptor, &present, &dacl, &defaulted);
  std::wstring wide = platform::win32::long_path(target);
  const DWORD set = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, dacl, nullptr);
  if (set != ERROR_SUCCESS) fail(set, "无法设置权限", t.shown);
  try {
    platform::win32::replace_held_file(target, temp.path(), error);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "无法替换 --output " + t.shown);
  }
  temp.release();
}

}  // namespace

void check_output(const std::string& path) { (void)resolve(path); }

void write_output_file(const std::string& text, const std::string& path) {
  const Target target = resolve(path);
  if (target.kind == Kind::in_place) {
    write_in_place(target, text);
  } else {
    replace_by_rename(target, text);
  }
}

}  // namespace vorlane::cli
