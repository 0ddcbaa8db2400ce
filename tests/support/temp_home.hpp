#pragma once
// A temporary directory set as the home directory ($HOME, and %USERPROFILE% on
// Windows) for the test's lifetime, removed afterwards.

#include <filesystem>
#include <optional>
#include <string>

namespace vorlane_test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_home_;
};

// A fresh empty directory under the system temp dir (not removed automatically).
std::filesystem::path make_temp_dir(const std::string& prefix);

// A program that exits at once whatever its arguments, for tests where a
// launched "browser" must go away without answering: a script written into
// `dir` on POSIX; on Windows a system program (under Wine, the Linux true(1)).
std::filesystem::path quick_exit_program(const std::filesystem::path& dir);

// Removes a test's directory tree, tried for a while as a dying browser may
// still write there; quietly leaves what it cannot remove.
void remove_test_tree(const std::filesystem::path& dir);

// Sets (or, with nothing, unsets) an environment variable of this process,
// seen by getenv and by the programs it starts afterwards.
void set_env(const std::string& name, const std::optional<std::string>& value);

// The name of the home directory's variable: HOME, USERPROFILE on Windows.
const char* home_variable();

}  // namespace vorlane_test
