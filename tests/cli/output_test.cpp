#include "cli/output.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_home.hpp"

namespace vorlane::cli {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class OutputFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vorlane_test::make_temp_dir("vorlane-cli-output"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(OutputFile, NewFileIsOwnerOnly) {
  const auto path = dir_ / "seed.json";
  std::ostringstream out;
  write_result("{\"a\":1}\n", path.string(), out);
  EXPECT_EQ(slurp(path), "{\"a\":1}\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(out.str(), "");
}

TEST_F(OutputFile, ReplacesAWorldReadableFileWholeAndTightensItsMode) {
  const auto path = dir_ / "state.json";
  {
    std::ofstream old(path);
    old << std::string(10000, 'x');
  }
  fs::permissions(path, static_cast<fs::perms>(0644));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::ostringstream out;
  write_result("new", path.string(), out);
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Replaced by a rename, not rewritten in place: a reader never sees it half-written.
  EXPECT_NE(before.st_ino, after.st_ino);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(OutputFile, AMissingDirectoryFailsAndCreatesNothing) {
  std::ostringstream out;
  EXPECT_THROW(write_result("x", (dir_ / "nope" / "f.json").string(), out), std::system_error);
  EXPECT_FALSE(fs::exists(dir_ / "nope"));
}

TEST(OutputStream, WithoutAPathTheTextGoesToTheStream) {
  std::ostringstream out;
  write_result("hello\n", std::nullopt, out);
  EXPECT_EQ(out.str(), "hello\n");
}

// A result that never reached standard output (a full disk behind a
// redirection) is a failure, not a success.
TEST(OutputStream, AStreamThatCannotTakeTheTextIsAFailure) {
  std::ofstream full("/dev/full");
  ASSERT_TRUE(full.is_open());
  EXPECT_THROW(write_result(std::string(100000, 'x'), std::nullopt, full), std::runtime_error);
  std::ostream closed(nullptr);
  EXPECT_THROW(write_result("x", std::nullopt, closed), std::runtime_error);
}

}  // namespace
}  // namespace vorlane::cli
