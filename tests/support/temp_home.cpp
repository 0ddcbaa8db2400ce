#include "support/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vorlane_test {

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return pattern;
}

TempHome::TempHome() : path_(make_temp_dir("vorlane-home")) {
  if (const char* home = std::getenv("HOME")) old_home_ = home;
  setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  else unsetenv("HOME");
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vorlane_test
