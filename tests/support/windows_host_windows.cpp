#include <windows.h>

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

}  // namespace vorlane_test::windows_detail
