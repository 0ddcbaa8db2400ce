#pragma once
// A temporary directory set as $HOME for the test's lifetime, removed afterwards.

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

}  // namespace vorlane_test
