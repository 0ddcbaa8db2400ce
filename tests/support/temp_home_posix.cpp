#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>

#include "support/temp_home.hpp"

namespace vorlane_test {

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return pattern;
}

std::filesystem::path quick_exit_program(const std::filesystem::path& dir) {
  const auto program = dir / "quick-exit-browser";
  std::ofstream(program) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

void remove_test_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  for (int i = 0; i < 20; ++i) {
    std::filesystem::remove_all(dir, ec);
    if (!ec && !std::filesystem::exists(dir, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) setenv(name.c_str(), value->c_str(), 1);
  else unsetenv(name.c_str());
}

const char* home_variable() { return "HOME"; }

}  // namespace vorlane_test
