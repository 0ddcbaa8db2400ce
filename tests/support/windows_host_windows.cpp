#include <windows.h>

#include <system_error>

#include "support/windows_host.hpp"

namespace vorlane_test::windows_detail {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::wstring command_line(const std::vector<std::wstring>& args) {
  std::wstring line;
  for (const auto& arg : args) {
    if (!line.empty()) line.push_back(L' ');
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
      line += arg;
      continue;
    }
    line.push_back(L'"');
    size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
      backslashes = 0;
      line.push_back(c);
    }
    line.append(2 * backslashes, L'\\');
    line.push_back(L'"');
  }
  return line;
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

}  // namespace vorlane_test::windows_detail
