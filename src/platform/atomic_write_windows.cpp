// The same guarantees as on POSIX: with refuse_foreign, no folder, no device
// but the two a person names on purpose (NUL and the console, written in
// place), no symbolic link or junction followed blindly (one of another
// user's is refused, a dangling one or a loop too), a file of another user
// refused. A new or regular file is replaced whole by a temporary file
// (private with a mode: only the user, SYSTEM and the Administrators may open
// it, as 0600 leaves it to its owner and root) renamed relative to the open folder.

#include "platform/atomic_write.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cwctype>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/interruption.hpp"
#include "platform/win32_files.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using win32::UniqueHandle;

constexpr std::wstring_view kTempPrefix = L".vorlane-";
constexpr int kTempSuffixLength = 6;
constexpr int kTempAttempts = 100;
constexpr std::size_t kMaxNameLength = 255;  // UTF-16 units, as NTFS counts

enum class Kind { absent, regular, in_place };

struct Target {
  UniqueHandle dir;
  fs::path dir_path;
  std::wstring name;
  std::string shown;    // the path that led here, for messages
  std::wstring device;  // in place: what is opened
  Kind kind = Kind::absent;
};

[[noreturn]] void refuse(WriteRefusal reason, const std::string& path, std::string owner = {}) {
  throw WriteTargetRefused(reason, path, std::move(owner));
}

[[noreturn]] void fail(DWORD error, WriteStep step, const std::string& path) {
  throw AtomicWriteError(win32::error_code_of(error), step, path);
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
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    fail(::GetLastError(), WriteStep::identify_user, "token");
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  Sid sid{std::vector<unsigned char>(size)};
  const BOOL got = size > 0 && ::GetTokenInformation(token, TokenUser, sid.buffer.data(), size, &size);
  const DWORD error = ::GetLastError();
  ::CloseHandle(token);
  if (!got) fail(error, WriteStep::identify_user, "token");
  return sid;
}

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  const std::string out = utf8_from_path(fs::path(text));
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

UniqueHandle open_folder(const fs::path& dir) {
  return UniqueHandle(::CreateFileW(win32::long_path(dir).c_str(), FILE_ADD_FILE | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                    win32::kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

Target resolve_guarded(const std::string& path, int links = 0) {
  Target t;
  t.shown = path;
  const std::wstring wide = path_from_utf8(path).wstring();
  const auto [dir_text, name] = split_last(wide);
  const std::string dir_shown = utf8_from_path(fs::path(dir_text));
  if (name.empty() || name == L"." || name == L"..") refuse(WriteRefusal::directory, path);
  t.dir_path = fs::path(dir_text);
  t.dir = open_folder(t.dir_path);
  if (!t.dir.valid()) {
    if (::GetLastError() == ERROR_FILENAME_EXCED_RANGE) refuse(WriteRefusal::path_too_long, path);
    refuse(WriteRefusal::folder_unusable, dir_shown);
  }
  BY_HANDLE_FILE_INFORMATION dir_info{};
  if (!::GetFileInformationByHandle(t.dir.get(), &dir_info) || !(dir_info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    refuse(WriteRefusal::folder_unusable, dir_shown);
  if (name.size() > kMaxNameLength) refuse(WriteRefusal::name_too_long, path);
  // "a.json:x" is a hidden stream of a.json, not a file of its own; and the
  // system drops a final dot or space, so other programs could not open the name.
  if (name.find(L':') != std::wstring::npos) refuse(WriteRefusal::stream_name, path);
  if (name.back() == L'.' || name.back() == L' ') refuse(WriteRefusal::trailing_dot_or_space, path);
  if (is_reserved_name(name)) refuse(WriteRefusal::not_a_file, path);
  t.name = name;

  UniqueHandle node;
  const NTSTATUS status = win32::open_at(t.dir.get(), name, FILE_READ_ATTRIBUTES | READ_CONTROL, 0, node);
  if (win32::is_gone(status)) {
    t.kind = Kind::absent;
    return t;
  }
  if (!NT_SUCCESS(status)) fail(::RtlNtStatusToDosError(status), WriteStep::inspect, path);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(node.get(), FileAttributeTagInfo, &tag, sizeof tag))
    fail(::GetLastError(), WriteStep::inspect, path);

  const bool link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag);
  if (link) {
    Owner owner;
    if (owner_of(node.get(), owner) && !trusted_link_owner(owner.sid)) refuse(WriteRefusal::foreign_link, path);
    if (links > 0) refuse(WriteRefusal::link_loop, path);
    // Followed by the system, all the way: what it leads to is checked as if named.
    UniqueHandle followed(::CreateFileW(win32::long_path(t.dir_path / name).c_str(), FILE_READ_ATTRIBUTES,
                                        win32::kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!followed.valid()) {
      if (::GetLastError() == ERROR_CANT_RESOLVE_FILENAME) refuse(WriteRefusal::link_loop, path);
      refuse(WriteRefusal::dangling_link, path);
    }
    std::wstring final_path(32768, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(followed.get(), final_path.data(),
                                                static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= final_path.size()) refuse(WriteRefusal::dangling_link, path);
    final_path.resize(n);
    if (final_path.starts_with(L"\\\\?\\UNC\\")) {
      final_path = L"\\\\" + final_path.substr(8);
    } else if (final_path.starts_with(L"\\\\?\\")) {
      final_path = final_path.substr(4);
    }
    return resolve_guarded(utf8_from_path(fs::path(final_path)), links + 1);
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) refuse(WriteRefusal::directory, path);
  if (::GetFileType(node.get()) != FILE_TYPE_DISK || (tag.FileAttributes & FILE_ATTRIBUTE_DEVICE))
    refuse(WriteRefusal::not_a_file, path);
  // What is written must stay the caller's own: not handed to, nor read by, another user.
  Owner owner;
  if (owner_of(node.get(), owner) && !is_callers(owner.sid)) refuse(WriteRefusal::foreign_owner, path, sid_text(owner.sid));
  t.kind = Kind::regular;
  return t;
}

// Where a symbolic link leads: the link stays and its target is replaced.
fs::path replaced_target(const fs::path& path) {
  const std::wstring wide = win32::long_path(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  UniqueHandle file(::CreateFileW(wide.c_str(), 0, win32::kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return path;
  std::wstring final_path(32768, L'\0');
  const DWORD n = ::GetFinalPathNameByHandleW(file.get(), final_path.data(), static_cast<DWORD>(final_path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= final_path.size()) return path;
  final_path.resize(n);
  return fs::path(final_path);
}

// As the system follows a last link: the link stays, what it leads to is replaced.
Target resolve_plain(const fs::path& path) {
  const fs::path target = replaced_target(fs::absolute(path));
  Target t;
  t.shown = utf8_from_path(target);
  t.dir_path = target.parent_path();
  t.name = target.filename().wstring();
  t.dir = open_folder(t.dir_path);
  if (!t.dir.valid()) fail(::GetLastError(), WriteStep::create_temporary, t.shown);
  if (::GetFileAttributesW(win32::long_path(target).c_str()) != INVALID_FILE_ATTRIBUTES) t.kind = Kind::regular;
  return t;
}

Target resolve(const fs::path& path, const AtomicWriteOptions& options) {
  if (options.in_place_streams) {
    if (const auto device = named_device(path.wstring())) {
      Target t;
      t.shown = utf8_from_path(path);
      t.device = *device;
      t.kind = Kind::in_place;
      return t;
    }
  }
  return options.refuse_foreign ? resolve_guarded(utf8_from_path(path)) : resolve_plain(path);
}

void write_all(HANDLE handle, std::string_view text, const std::string& shown) {
  while (!text.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(handle, text.data(), chunk, &n, nullptr)) fail(::GetLastError(), WriteStep::write, shown);
    text.remove_prefix(n);
  }
}

void write_in_place(const Target& t, std::string_view text) {
  UniqueHandle device(::CreateFileW(t.device.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  if (!device.valid()) fail(::GetLastError(), WriteStep::open, t.shown);
  write_all(device.get(), text, t.shown);
}

std::wstring random_suffix() {
  static constexpr std::wstring_view kChars = L"abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::wstring suffix;
  for (int i = 0; i < kTempSuffixLength; ++i) suffix += kChars[random() % kChars.size()];
  return suffix;
}

std::wstring temp_name() { return std::wstring(kTempPrefix) + random_suffix(); }

// Only the user, SYSTEM and the Administrators, nothing inherited from the folder.
struct PrivateDescriptor {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  explicit PrivateDescriptor(const std::string& shown) {
    const std::wstring user = path_from_utf8(sid_text(current_user().get())).wstring();
    const std::wstring sddl = L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)(A;;FA;;;BA)";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
      fail(::GetLastError(), WriteStep::set_permissions, shown);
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
    const std::wstring wide = win32::long_path(path_);
    win32::retry_while_held_quietly([&] { return ::DeleteFileW(wide.c_str()) ? ERROR_SUCCESS : ::GetLastError(); });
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
  const NTSTATUS status =
      ::NtSetInformationFile(handle, &io, info, static_cast<ULONG>(buffer.size()), FileRenameInformation);
  if (NT_SUCCESS(status)) return true;
  ::SetLastError(::RtlNtStatusToDosError(status));
  return false;
}

[[noreturn]] void throw_last_error(const std::string& what, const fs::path& path, DWORD error = ::GetLastError()) {
  throw std::system_error(win32::error_code_of(error), what + " " + utf8_from_path(path));
}

// Removes the temporary file unless released: on every failure path.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile() {
    handle.reset();
    if (path_.empty()) return;
    const std::wstring wide = win32::long_path(path_);
    win32::retry_while_held_quietly([&] { return ::DeleteFileW(wide.c_str()) ? ERROR_SUCCESS : ::GetLastError(); });
  }
  TempFile(TempFile&& other) noexcept : handle(std::move(other.handle)), path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

  UniqueHandle handle;

 private:
  fs::path path_;
};

// A new file beside `target` that nobody else may open meanwhile.
TempFile create_beside(const fs::path& target, const wchar_t* tag) {
  const fs::path dir = target.parent_path();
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

// Puts `replacement` in the place of `target` while another program holds
// `target` open (where a rename is refused), through ReplaceFileW with a
// backup name that is put back if the swap stops half-way. `replacement` is
// consumed on success. Only a plain file is replaced so; anything else fails
// with `refused`, the rename's error. Throws std::system_error, `target` as it was.
void replace_held_file(const fs::path& target, const fs::path& replacement, DWORD refused) {
  const std::wstring wide_target = win32::long_path(target);
  const std::wstring wide_temp = win32::long_path(replacement);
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
  const DWORD replace_error = win32::retry_while_held([&] {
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
    const fs::path kept = backup.path();
    backup.release();  // restored, or the only copy of the old content: never deleted
    if (!restored) throw_last_error("cannot restore " + utf8_from_path(target) + " from", kept, restore_error);
  }
  throw_last_error("cannot replace", target, replace_error);
}

void replace_by_rename(const Target& t, std::string_view text, const AtomicWriteOptions& options) {
  std::optional<PrivateDescriptor> security;
  if (options.mode) security.emplace(t.shown);
  UniqueHandle created;
  std::wstring name;
  for (int attempt = 0; !created.valid(); ++attempt) {
    name = temp_name();
    const NTSTATUS status = win32::open_at(t.dir.get(), name, GENERIC_WRITE | DELETE, FILE_NON_DIRECTORY_FILE, created,
                                           FILE_CREATE, security ? security->descriptor : nullptr, 0);
    const DWORD error = NT_SUCCESS(status) ? ERROR_SUCCESS : ::RtlNtStatusToDosError(status);
    if (error != ERROR_SUCCESS &&
        ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt + 1 == kTempAttempts))
      fail(error, WriteStep::create_temporary, t.shown);
  }
  TempEntry temp(std::move(created), t.dir_path / name);
  write_all(temp.handle(), text, t.shown);
  if (!::FlushFileBuffers(temp.handle())) fail(::GetLastError(), WriteStep::write, t.shown);
  // The last moment a signal can still keep the file as it was.
  if (options.interruptible) throw_if_interrupted();
  // Whatever appeared at a new name since it was looked at is not replaced.
  const bool replace = !(options.no_replace && t.kind == Kind::absent);
  const DWORD error = win32::retry_while_held(
      [&] { return rename_at(temp.handle(), t.dir.get(), t.name, replace) ? ERROR_SUCCESS : ::GetLastError(); });
  if (error == ERROR_SUCCESS) {
    temp.release();
    return;
  }
  if (t.kind != Kind::regular || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION))
    fail(error, WriteStep::replace, t.shown);
  // Another program (the browser) holds the old file open: swapped in under
  // its handle. The swap keeps the old file's permissions, so a private file's
  // are made private first.
  temp.close();
  const fs::path target = t.dir_path / t.name;
  if (security) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(security->descriptor, &present, &dacl, &defaulted);
    std::wstring wide = win32::long_path(target);
    const DWORD set = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                              nullptr, dacl, nullptr);
    if (set != ERROR_SUCCESS) fail(set, WriteStep::set_permissions, t.shown);
  }
  try {
    replace_held_file(target, temp.path(), error);
  } catch (const std::system_error& e) {
    throw AtomicWriteError(e.code(), WriteStep::replace, t.shown);
  }
  temp.release();
}

}  // namespace

void check_write_target(const fs::path& path, const AtomicWriteOptions& options) { (void)resolve(path, options); }

void write_file_atomically(const fs::path& path, std::string_view content, const AtomicWriteOptions& options) {
  // A signal that came before the file is touched keeps it as it was.
  if (options.interruptible) throw_if_interrupted();
  const Target target = resolve(path, options);
  if (target.kind == Kind::in_place) {
    write_in_place(target, content);
  } else {
    replace_by_rename(target, content, options);
  }
}

}  // namespace platform
