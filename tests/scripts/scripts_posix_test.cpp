// The build scripts' own decisions, with cmake and dpkg-query stood in for by
// scripts that record how they are called: nothing is built or installed.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_run.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

class BuildScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vorlane_test::make_temp_dir("vorlane-scripts");
    fs::create_directory(dir_ / "bin");
    // cmake talks on standard output as a build does, and fails when told to.
    write_tool("cmake",
               "printf '%s\\n' \"$*\" >>\"$STUB_CALLS\"\n"
               "echo \"[1/2] Building CXX object chatter.o\"\n"
               "[ -z \"${STUB_FAIL:-}\" ] || { echo \"error: it broke\"; exit 1; }\n");
    write_tool("dpkg-query", "printf 'install ok installed'\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_tool(const std::string& name, const std::string& body) {
    const auto path = dir_ / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }

  vorlane_test::Run run_script(const std::string& script, std::map<std::string, std::string> env) {
    std::string path = (dir_ / "bin").string();
    path += ':';
    path += std::getenv("PATH");
    env["PATH"] = path;
    env["STUB_CALLS"] = (dir_ / "calls").string();
    env["VORLANE_BUILD_DIR"] = (dir_ / "build").string();
    env["VORLANE_CMAKE_ARGS"] = "";
    env["TMPDIR"] = dir_.string();
    fs::remove(dir_ / "calls");
    return vorlane_test::run_program({(fs::path(VORLANE_SOURCE_DIR) / "scripts" / script).string()}, env);
  }

  // cmake's command lines, one per call.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // What the scripts take for "every core".
  static std::string nproc() {
    auto out = vorlane_test::run_program({"/bin/sh", "-c", "nproc"}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  fs::path dir_;
};

// CMAKE_BUILD_PARALLEL_LEVEL is cmake's own setting: given, no -j overrides
// it; not given (or empty), the build takes every core as before.
TEST_F(BuildScripts, SetupLeavesTheJobsToCmakeBuildParallelLevel) {
  const auto build = (dir_ / "build").string();
  const std::pair<std::string, std::string> cases[] = {
      {"2", "--build " + build},
      {"", "--build " + build + " -j " + nproc()},
  };
  for (const auto& [level, expected] : cases) {
    SCOPED_TRACE("CMAKE_BUILD_PARALLEL_LEVEL=" + level);
    const auto run = run_script("setup", {{"CMAKE_BUILD_PARALLEL_LEVEL", level}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto lines = calls();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], expected);
  }
}

// The demo builds only its two programs, at the level asked for, and its build
// talks only when it fails (on standard error). Here the demo then stops for
// want of the marketplace program, which the stand-in never built.
TEST_F(BuildScripts, DemoBuildsOnlyWhatItRunsAndKeepsTheBuildOffStandardOutput) {
  const auto build = (dir_ / "build").string();
  const auto targets = " --target vorlane vorlane-demo-marketplace";
  const auto quiet = run_script("demo", {{"CMAKE_BUILD_PARALLEL_LEVEL", "3"}});
  EXPECT_EQ(calls(), (std::vector<std::string>{"-S . -B " + build + " -G Ninja", "--build " + build + targets}));
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err.find("chatter"), std::string::npos) << quiet.err;

  const auto all_cores = run_script("demo", {{"CMAKE_BUILD_PARALLEL_LEVEL", ""}});
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[1], "--build " + build + " -j " + nproc() + targets);

  const auto failed = run_script("demo", {{"CMAKE_BUILD_PARALLEL_LEVEL", "3"}, {"STUB_FAIL", "1"}});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("error: it broke"), std::string::npos) << failed.err;
  // Its log is not left behind.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find("vorlane-demo-build"), std::string::npos);
  }
}

}  // namespace
