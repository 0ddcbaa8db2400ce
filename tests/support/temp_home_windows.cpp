#include <stdlib.h>
#include <windows.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/temp_home.hpp"
#include "support/windows_host.hpp"

namespace vorlane_test {
using windows_detail::wide;

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path dir = base / (prefix + "-" + std::to_string(random() % 100000000));
    // CreateDirectoryW fails when the name is taken: a fresh directory, never a reused one.
    if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS)
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateDirectoryW");
  }
  throw std::runtime_error("no free temporary directory name for " + prefix);
}

// A script written here would not be executable for Wine (no mode bits from
// the Windows side), hence programs that are there already.
std::filesystem::path quick_exit_program(const std::filesystem::path&) {
  if (windows_detail::wine_unix_path(std::filesystem::path(L"C:\\"))) return L"Z:\\bin\\true";
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  return std::filesystem::path(std::wstring(system, n)) / L"hostname.exe";
}

// Under Wine the tree goes from the Linux side: Wine's own removal hangs on the
// dangling symbolic links a killed Chromium leaves in its profile (SingletonLock...).
void remove_test_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  if (auto unix_path = windows_detail::wine_unix_path(dir)) {
    windows_detail::start_unwaited({L"Z:\\bin\\rm", L"-rf", L"--", wide(*unix_path)});
    for (int i = 0; i < 200 && std::filesystem::exists(dir, ec); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return;
  }
  for (int i = 0; i < 20; ++i) {
    std::filesystem::remove_all(dir, ec);
    if (!ec && !std::filesystem::exists(dir, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// Both the C runtime's copy (getenv) and the process's own block (what
// GetEnvironmentVariableW and started programs see).
void set_env(const std::string& name, const std::optional<std::string>& value) {
  _putenv_s(name.c_str(), value ? value->c_str() : "");
  SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}

const char* home_variable() { return "USERPROFILE"; }

}  // namespace vorlane_test
