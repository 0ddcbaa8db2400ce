#include "platform/environment.hpp"

#include <windows.h>
#include <shlobj.h>

#include <stdexcept>

#include "platform/win32_text.hpp"

namespace platform {
namespace {

bool is_regular_file(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(win32::wide_from_utf8(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// Read wide and handed on as UTF-8: the narrow CRT copy is in the ANSI code page.
std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wide_name = win32::wide_from_utf8(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (size < value.size()) {
      value.resize(size);
      return win32::utf8_from_wide(value);
    }
    value.resize(size);  // includes the terminator
  }
}

std::filesystem::path home_directory() {
  if (auto profile = get_env("USERPROFILE"); profile && !profile->empty())
    return std::filesystem::path(win32::wide_from_utf8(*profile));
  PWSTR folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &folder);
  std::wstring path = SUCCEEDED(result) && folder != nullptr ? folder : L"";
  ::CoTaskMemFree(folder);
  if (path.empty())
    throw std::runtime_error("cannot determine the home directory: %USERPROFILE% is unset and the system names no profile folder");
  return std::filesystem::path(path);
}

// "~" and "~\..." (or "~/...") take the home directory; "~name" stays as it is,
// there being no other users' homes to look up.
std::string expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '\\' && path[1] != '/') return path;
  std::string home;
  try {
    const std::u8string text = home_directory().u8string();
    home.assign(text.begin(), text.end());
  } catch (const std::runtime_error&) {
    return path;
  }
  while (!home.empty() && (home.back() == '\\' || home.back() == '/')) home.pop_back();
  std::string result = home + path.substr(1);
  // A drive root ("C:\") lost its separator above.
  if (result.size() == 2 && result[1] == ':') result += '\\';
  return result;
}

std::optional<std::string> find_executable(const std::string& name) {
  for (const auto& candidate :
       windows_command_candidates(name, get_env("PATH").value_or(""), get_env("PATHEXT").value_or(""))) {
    if (is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace platform
