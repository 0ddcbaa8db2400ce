// The Windows walk: every step opened relative to the directory handle before
// it with FILE_OPEN_REPARSE_POINT, so no symbolic link or junction is ever
// followed; entries listed from the open handle, deleted through their own.

#include "platform/file_tree.hpp"

#include <windows.h>
#include <winioctl.h>  // FSCTL_* (not in a lean <windows.h>)
#include <restartmanager.h>
#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/win32_files.hpp"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc_routine, PVOID apc_context,
                                               PIO_STATUS_BLOCK io_status, PVOID buffer, ULONG length,
                                               FILE_INFORMATION_CLASS information_class, BOOLEAN single_entry,
                                               PUNICODE_STRING file_name, BOOLEAN restart_scan);

namespace platform {
namespace {

namespace fs = std::filesystem;
using win32::UniqueHandle;

constexpr NTSTATUS kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
using win32::is_gone;
using win32::kShareAll;
using win32::open_at;

// mingw-w64 hides these behind a version test that no _WIN32_WINNT passes.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
struct DispositionInfoEx {
  DWORD flags;
};

[[noreturn]] void throw_error(std::error_code code, const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, code);
}
[[noreturn]] void throw_last_error(const std::string& what, const fs::path& path) {
  throw_error(win32::error_code_of(::GetLastError()), what, path);
}
[[noreturn]] void throw_status(NTSTATUS status, const std::string& what, const fs::path& path) {
  throw_error(win32::error_code_of(::RtlNtStatusToDosError(status)), what, path);
}

struct Node {
  DWORD attributes = 0;
  DWORD volume = 0;
};

Node node_of(HANDLE handle, const fs::path& shown) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) throw_last_error("cannot inspect", shown);
  return {info.dwFileAttributes, info.dwVolumeSerialNumber};
}

struct Entry {
  std::wstring name;
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
};

std::vector<Entry> entries_of(HANDLE dir, const fs::path& shown) {
  std::vector<Entry> entries;
  std::vector<std::byte> buffer(64 * 1024);
  for (BOOLEAN restart = TRUE;; restart = FALSE) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ::NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, buffer.data(),
                                                   static_cast<ULONG>(buffer.size()), FileFullDirectoryInformation,
                                                   FALSE, nullptr, restart);
    if (status == kStatusNoMoreFiles) break;
    if (!NT_SUCCESS(status)) throw_status(status, "cannot list directory", shown);
    for (std::size_t offset = 0;;) {
      const auto* info = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer.data() + offset);
      Entry entry;
      entry.name.assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
      entry.attributes = info->FileAttributes;
      // For a reparse point the field holds its tag instead of an EA size.
      entry.reparse_tag = (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info->EaSize : 0;
      if (entry.name != L"." && entry.name != L"..") entries.push_back(std::move(entry));
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }
  return entries;
}

// A mount-point reparse point is a junction, or another volume mounted in
// the tree: told apart by where it leads.
bool is_volume_mount(HANDLE dir, const Entry& entry, const fs::path& shown) {
  if (entry.reparse_tag != IO_REPARSE_TAG_MOUNT_POINT) return false;
  UniqueHandle node;
  const NTSTATUS status = open_at(dir, entry.name, FILE_READ_ATTRIBUTES, 0, node);
  if (is_gone(status)) return false;
  if (!NT_SUCCESS(status)) throw_status(status, "cannot inspect", shown);
  std::vector<std::byte> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD size = 0;
  if (!::DeviceIoControl(node.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                         static_cast<DWORD>(data.size()), &size, nullptr))
    throw_last_error("cannot inspect", shown);
  // Tag, length, reserved; then the substitute name's offset and length into the path buffer at 16.
  if (size < 16) return false;
  USHORT name_offset = 0, name_length = 0;
  std::memcpy(&name_offset, data.data() + 8, sizeof name_offset);
  std::memcpy(&name_length, data.data() + 10, sizeof name_length);
  if (16u + name_offset + name_length > size) return false;
  const std::wstring target(reinterpret_cast<const wchar_t*>(data.data() + 16 + name_offset),
                            name_length / sizeof(wchar_t));
  return target.starts_with(L"\\??\\Volume{");
}

// Deletes what `handle` is open on (its name goes at once where the system
// allows, even while another program still holds it open); a read-only file
// goes too, as on POSIX, where the bit does not protect a name.
void delete_open(HANDLE handle, const fs::path& shown) {
  DispositionInfoEx ex{kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly};
  const DWORD error = win32::retry_while_held([&] {
    return ::SetFileInformationByHandle(handle, kFileDispositionInfoEx, &ex, sizeof ex) ? ERROR_SUCCESS
                                                                                       : ::GetLastError();
  });
  if (error == ERROR_SUCCESS) return;
  // Older systems and file systems without POSIX deletion: the classic way,
  // which a read-only attribute refuses.
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    FILE_BASIC_INFO cleared{};  // zero times: left as they are
    cleared.FileAttributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
    if (cleared.FileAttributes == 0) cleared.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    (void)::SetFileInformationByHandle(handle, FileBasicInfo, &cleared, sizeof cleared);
  }
  FILE_DISPOSITION_INFO classic{TRUE};
  const DWORD classic_error = win32::retry_while_held([&] {
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic) ? ERROR_SUCCESS
                                                                                             : ::GetLastError();
  });
  if (classic_error != ERROR_SUCCESS) throw_error(win32::error_code_of(classic_error), "cannot remove", shown);
}

[[noreturn]] void refuse_mount(const fs::path& where) { throw OtherFileSystemError(where); }

// Walks the directory `name` in `parent`, on the volume `home`, and (with
// `remove`) removes it with everything in it. A reparse point inside is never
// entered: it is removed as the link it is, unless it mounts another volume,
// which stops the walk as a mount does on POSIX.
void walk_directory_at(HANDLE parent, const std::wstring& name, const fs::path& shown, DWORD home, bool remove) {
  UniqueHandle dir;
  const ACCESS_MASK access =
      FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE | (remove ? DELETE | FILE_WRITE_ATTRIBUTES : 0);
  const NTSTATUS status = open_at(parent, name, access, FILE_DIRECTORY_FILE, dir);
  if (!NT_SUCCESS(status)) throw_status(status, "cannot open directory", shown);
  const Node opened = node_of(dir.get(), shown);
  // A link put in place of the directory since it was listed: not followed, refused.
  if (opened.attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    throw_error(std::make_error_code(std::errc::too_many_symbolic_link_levels), "cannot open directory", shown);
  if (opened.volume != home) refuse_mount(shown);
  for (const auto& entry : entries_of(dir.get(), shown)) {
    const fs::path entry_shown = shown / entry.name;
    const bool link = entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if (link && is_volume_mount(dir.get(), entry, entry_shown)) refuse_mount(entry_shown);
    if (!link && (entry.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      walk_directory_at(dir.get(), entry.name, entry_shown, home, remove);
      continue;
    }
    if (!remove) continue;
    UniqueHandle node;
    NTSTATUS opened_entry = 0;
    win32::retry_while_held([&] {
      opened_entry = open_at(dir.get(), entry.name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, node);
      return NT_SUCCESS(opened_entry) ? ERROR_SUCCESS : ::RtlNtStatusToDosError(opened_entry);
    });
    if (is_gone(opened_entry)) continue;
    if (!NT_SUCCESS(opened_entry)) throw_status(opened_entry, "cannot remove", entry_shown);
    // A directory swapped in for what was a file or a link: not removed blindly.
    const Node now = node_of(node.get(), entry_shown);
    if ((now.attributes & FILE_ATTRIBUTE_DIRECTORY) && !(now.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      throw_error(std::make_error_code(std::errc::directory_not_empty), "cannot remove", entry_shown);
    delete_open(node.get(), entry_shown);
  }
  if (remove) delete_open(dir.get(), shown);
}

std::wstring without_long_prefix(std::wstring text) {
  if (text.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + text.substr(8);
  if (text.starts_with(L"\\\\?\\")) return text.substr(4);
  return text;
}

}  // namespace

void remove_tree(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  UniqueHandle current(::CreateFileW(win32::long_path(parent.root_path()).c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                     kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!current.valid()) throw_last_error("cannot open directory", parent.root_path());
  fs::path reached = parent.root_path();
  for (const auto& component : parent.relative_path()) {
    reached /= component;
    UniqueHandle next;
    const NTSTATUS status =
        open_at(current.get(), component.wstring(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE, next);
    if (!NT_SUCCESS(status)) throw_status(status, "cannot open directory", reached);
    if (node_of(next.get(), reached).attributes & FILE_ATTRIBUTE_REPARSE_POINT)
      throw_error(std::make_error_code(std::errc::too_many_symbolic_link_levels), "cannot open directory", reached);
    current = std::move(next);
  }
  // Checked in a first pass, so that a mount refuses the deletion before anything is gone.
  const DWORD home = node_of(current.get(), parent).volume;
  const std::wstring name = dir.filename().wstring();
  walk_directory_at(current.get(), name, dir, home, /*remove=*/false);
  walk_directory_at(current.get(), name, dir, home, /*remove=*/true);
}

fs::path resolve_fully(const fs::path& path) {
  const fs::path absolute = fs::absolute(path).lexically_normal();
  fs::path existing = absolute;
  fs::path rest;
  for (;;) {
    UniqueHandle handle(::CreateFileW(win32::long_path(existing).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (handle.valid()) {
      std::wstring final_path(32768, L'\0');
      const DWORD n = ::GetFinalPathNameByHandleW(handle.get(), final_path.data(),
                                                  static_cast<DWORD>(final_path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0 || n >= final_path.size()) throw_last_error("cannot resolve", existing);
      final_path.resize(n);
      const fs::path resolved(without_long_prefix(std::move(final_path)));
      return rest.empty() ? resolved : resolved / rest;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      throw_error(win32::error_code_of(error), "cannot resolve", existing);
    // Missing from here on (a dangling link included): the rest stays as written.
    if (existing == existing.root_path() || !existing.has_relative_path()) return absolute;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
}

std::optional<FileHolder> file_held_open(const fs::path& file) {
  // Asking for the right to delete it conflicts with a holder that shares no deletion.
  UniqueHandle probe(::CreateFileW(win32::long_path(file).c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (probe.valid() || ::GetLastError() != ERROR_SHARING_VIOLATION) return std::nullopt;

  FileHolder holder;
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (::RmStartSession(&session, 0, key) != ERROR_SUCCESS) return holder;
  const std::wstring name = fs::absolute(file).wstring();
  LPCWSTR names[] = {name.c_str()};
  if (::RmRegisterResources(session, 1, names, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    UINT needed = 0;
    UINT count = 0;
    DWORD reasons = 0;
    if (::RmGetList(session, &needed, &count, nullptr, &reasons) == ERROR_MORE_DATA && needed > 0) {
      std::vector<RM_PROCESS_INFO> processes(needed);
      count = needed;
      if (::RmGetList(session, &needed, &count, processes.data(), &reasons) == ERROR_SUCCESS && count > 0)
        holder.process_id = processes[0].Process.dwProcessId;
    }
  }
  ::RmEndSession(session);
  return holder;
}

}  // namespace platform
