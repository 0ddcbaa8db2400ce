#include <stdlib.h>
#include <windows.h>

#include <random>
#include <stdexcept>
#include <system_error>

#include "support/temp_home.hpp"

namespace vorlane_test {
namespace {

std::wstring wide(const std::string& utf8) {
  std::wstring out(utf8.size() + 1, L'\0');
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return out;
}

}  // namespace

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

// Both the C runtime's copy (getenv) and the process's own block (what
// GetEnvironmentVariableW and started programs see).
void set_env(const std::string& name, const std::optional<std::string>& value) {
  _putenv_s(name.c_str(), value ? value->c_str() : "");
  SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}

const char* home_variable() { return "USERPROFILE"; }

}  // namespace vorlane_test
