#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <sys/resource.h>
#include <sys/stat.h>

#include "platform/atomic_write.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;

class AtomicWrite : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorlane-files-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Names in the directory: no temporary file may stay behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(AtomicWrite, CreatesWithDefaultModeAndReadsBack) {
  const fs::path file = dir_ / "Preferences";
  const std::string content("{\"a\":1}\n\0binary\xff", 17);
  platform::write_file_atomically(file, content);
  EXPECT_EQ(platform::read_file(file), content);
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(entries(), std::vector<std::string>{"Preferences"});
}

TEST_F(AtomicWrite, KeepsTheOldModeUnlessOneIsGiven) {
  const fs::path file = dir_ / "Preferences";
  std::ofstream(file) << "old";
  ::chmod(file.c_str(), 0600);
  platform::write_file_atomically(file, "new");
  EXPECT_EQ(platform::read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);

  platform::write_file_atomically(file, "newer", {.mode = 0640});
  EXPECT_EQ(platform::read_file(file), "newer");
  EXPECT_EQ(mode_of(file), 0640u);
}

TEST_F(AtomicWrite, ReplacesTheTargetOfASymbolicLink) {
  const fs::path real = dir_ / "real";
  std::ofstream(real) << "old";
  fs::create_symlink("real", dir_ / "link");
  platform::write_file_atomically(dir_ / "link", "new");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(platform::read_file(real), "new");
}

TEST_F(AtomicWrite, AFailedWriteLeavesTheOriginalAndNoTemporaryFile) {
  const fs::path file = dir_ / "Preferences";
  std::ofstream(file) << "original";

  // A file size limit makes the write itself fail part-way (EFBIG).
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::error_code error;
  try {
    platform::write_file_atomically(file, std::string(100000, 'x'));
  } catch (const std::system_error& e) {
    error = e.code();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(error, std::errc::file_too_large);
  EXPECT_EQ(platform::read_file(file), "original");
  EXPECT_EQ(entries(), std::vector<std::string>{"Preferences"});
}

TEST_F(AtomicWrite, FailsWithSystemErrorWhenTheFileCannotBeReplaced) {
  fs::create_directories(dir_ / "taken" / "inner");
  EXPECT_THROW(platform::write_file_atomically(dir_ / "taken", "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inner"));
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});

  EXPECT_THROW(platform::write_file_atomically(dir_ / "no-dir" / "file", "x"), std::system_error);
}

TEST(ReadFile, MissingFileIsASystemError) {
  try {
    platform::read_file("/nonexistent/vorlane/file");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
