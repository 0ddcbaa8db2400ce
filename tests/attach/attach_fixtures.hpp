#pragma once
// Small helpers of the attachment tests: scoped environment and working
// directory, files with a given content and mode.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "platform/environment.hpp"
#include "support/temp_home.hpp"

namespace attach_test {

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) a variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), old_(platform::get_env(name_)) {
    vorlane_test::set_env(name_, value);
  }
  ~ScopedEnv() { vorlane_test::set_env(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

inline void write_file(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::error_code ec;
  fs::permissions(path, static_cast<fs::perms>(mode), ec);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline mode_t mode_of(const fs::path& path) {
  std::error_code ec;
  return static_cast<mode_t>(fs::status(path, ec).permissions()) & 07777;
}

}  // namespace attach_test
