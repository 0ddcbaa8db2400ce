#include <windows.h>

#include <sstream>
#include <system_error>

#include "platform/process.hpp"
#include "platform/win32_text.hpp"
#include "support/windows_host.hpp"

namespace vorlane_test::windows_detail {

std::wstring wide(std::string_view utf8) { return platform::win32::wide_from_utf8(utf8); }

std::wstring command_line(const std::vector<std::wstring>& args) {
  std::vector<std::string> argv;
  for (const auto& arg : args) argv.push_back(platform::win32::utf8_from_wide(arg));
  return wide(platform::windows_command_line(argv));
}

void start_unwaited(const std::vector<std::wstring>& args, const wchar_t* environment) {
  std::wstring command = command_line(args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                      const_cast<wchar_t*>(environment), nullptr, &startup, &info))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateProcessW");
  // A Linux program under Wine comes back without a process handle, and its
  // thread "handle" is no handle at all: closing it could close one of ours.
  if (info.hProcess == nullptr) return;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

std::optional<std::string> wine_unix_path(const std::filesystem::path& path) {
  // Wine's own export; a real Windows has none.
  using Convert = char*(CDECL*)(LPCWSTR);
  const auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) return std::nullopt;
  char* unix_path = convert(path.c_str());
  if (!unix_path) return std::nullopt;
  std::string out(unix_path);
  HeapFree(GetProcessHeap(), 0, unix_path);
  return out;
}

// With ReadFile: the process may end while it is read, and a stream would
// throw that read error from inside its buffer.
std::string read_linux_proc(const std::string& relative) {
  std::string content;
  HANDLE file = CreateFileW(wide("Z:\\proc\\" + relative).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return content;
  char buffer[4096];
  for (DWORD n = 0; ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0;) content.append(buffer, n);
  CloseHandle(file);
  return content;
}

std::vector<std::string> linux_proc_stat(long pid) {
  const std::string stat = read_linux_proc(std::to_string(pid) + "\\stat");
  std::vector<std::string> fields;
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return fields;
  std::istringstream in(stat.substr(paren + 1));
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

bool linux_process_ended(long pid) {
  const auto fields = linux_proc_stat(pid);
  return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

void linux_kill(const wchar_t* signal, long target) {
  start_unwaited({L"Z:\\bin\\kill", signal, L"--", std::to_wstring(target)});
}

}  // namespace vorlane_test::windows_detail
