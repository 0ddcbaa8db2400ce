#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "platform/environment.hpp"

namespace {

namespace fs = std::filesystem;

// Sets a variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vorlane-env-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path file(const std::string& rel, fs::perms perms) const {
    const fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
    return p;
  }

 private:
  fs::path path_;
};

TEST(FindExecutable, SearchesPathForAnExecutableRegularFile) {
  TempDir dir;
  dir.file("a/tool", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  fs::create_directories(dir.path() / "b/tool");                       // a directory
  const fs::path found = dir.file("c/tool", fs::perms::owner_all);
  dir.file("d/tool", fs::perms::owner_all);                            // later entry loses
  const std::string search = (dir.path() / "missing").string() + ":" + (dir.path() / "a").string() + ":" +
                             (dir.path() / "b").string() + ":" + (dir.path() / "c").string() + ":" +
                             (dir.path() / "d").string();
  ScopedEnv path("PATH", search);

  EXPECT_EQ(platform::find_executable("tool"), found.string());
  EXPECT_EQ(platform::find_executable("no-such-tool"), std::nullopt);
  EXPECT_EQ(platform::find_executable(""), std::nullopt);
}

TEST(FindExecutable, TestsANameWithASlashAsGiven) {
  TempDir dir;
  const fs::path tool = dir.file("tool", fs::perms::owner_all);
  const fs::path plain = dir.file("plain", fs::perms::owner_read);
  ScopedEnv path("PATH", "/nowhere");
  EXPECT_EQ(platform::find_executable(tool.string()), tool.string());
  EXPECT_EQ(platform::find_executable(plain.string()), std::nullopt);
  EXPECT_EQ(platform::find_executable(dir.path().string()), std::nullopt);
  EXPECT_EQ(platform::find_executable((dir.path() / "gone").string()), std::nullopt);
}

TEST(FindExecutable, EmptyPathFindsNothing) {
  ScopedEnv path("PATH", "");
  EXPECT_EQ(platform::find_executable("sh"), std::nullopt);
}

TEST(ExpandUser, ExpandsOnlyALeadingTilde) {
  struct Case {
    std::string home, input, expected;
  };
  const Case cases[] = {
      {"/tmp/h", "~", "/tmp/h"},
      {"/tmp/h", "~/a/b", "/tmp/h/a/b"},
      {"/tmp/h/", "~/a", "/tmp/h/a"},
      {"/", "~", "/"},
      {"/", "~/x", "/x"},
      {"/tmp/h", "a/~/b", "a/~/b"},
      {"/tmp/h", "", ""},
      {"/tmp/h", "~vorlane-no-such-user/x", "~vorlane-no-such-user/x"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(platform::expand_user(c.input), c.expected) << c.home << " " << c.input;
  }
}

TEST(ExpandUser, ResolvesANamedUserFromThePasswordDatabase) {
  ScopedEnv home("HOME", "/tmp/elsewhere");
  EXPECT_EQ(platform::expand_user("~root/x"), "/root/x");
}

TEST(HomeDirectory, FallsBackToThePasswordDatabase) {
  ScopedEnv home("HOME", std::nullopt);
  const fs::path fallback = platform::home_directory();
  EXPECT_FALSE(fallback.empty());
  EXPECT_EQ(platform::expand_user("~/x"), fallback.string() + "/x");
}

TEST(UserConfigDirectory, XdgConfigHomeElseTheHomesConfigFolder) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;  // "" for the password database's home + "/.config"
  };
  const Case cases[] = {
      {"/tmp/cfg", "/tmp/h", "/tmp/cfg"},
      {"", "/tmp/h", "/tmp/h/.config"},
      {std::nullopt, "/tmp/h", "/tmp/h/.config"},
      {std::nullopt, "", ""},
      {"/tmp/cfg", std::nullopt, "/tmp/cfg"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const fs::path expected = c.expected.empty() ? platform::home_directory() / ".config" : fs::path(c.expected);
    EXPECT_EQ(platform::user_config_directory(), expected) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(GetEnv, TellsUnsetFromEmpty) {
  {
    ScopedEnv v("VORLANE_TEST_VAR", "");
    EXPECT_EQ(platform::get_env("VORLANE_TEST_VAR"), std::string());
  }
  ScopedEnv v("VORLANE_TEST_VAR", std::nullopt);
  EXPECT_EQ(platform::get_env("VORLANE_TEST_VAR"), std::nullopt);
}

}  // namespace
