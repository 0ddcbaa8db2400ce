#include "support/temp_home.hpp"

#include <cstdlib>
#include <system_error>

namespace vorlane_test {

TempHome::TempHome() : path_(make_temp_dir("vorlane-home")) {
  if (const char* home = std::getenv(home_variable())) old_home_ = home;
  set_env(home_variable(), path_.string());
}

TempHome::~TempHome() {
  set_env(home_variable(), old_home_);
  remove_test_tree(path_);
}

}  // namespace vorlane_test
