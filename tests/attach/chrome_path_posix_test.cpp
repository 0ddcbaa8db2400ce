// Finding the browser executable: explicit path, search path, install
// locations, the Linux/macOS names, and the not-found message.

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "attach/attach_fixtures.hpp"
#include "support/temp_home.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
namespace fs = std::filesystem;
using attach_test::ScopedCwd;
using attach_test::ScopedEnv;
using attach_test::write_file;
using vorlane::amazon_rufus::domain::ChromeCdpUnavailableError;

const std::string kNotFound =
    "未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。";
const std::string kChromeRel = "Google/Chrome/Application/chrome.exe";
const std::string kEdgeRel = "Microsoft/Edge/Application/msedge.exe";

struct Case {
  const char* name;
  std::optional<std::string> chrome_path;  // "@" stands for the sandbox directory
  std::vector<std::string> path_dirs;      // sandbox subdirectories, in $PATH order
  std::optional<std::string> program_files, program_files_x86, local_app_data;  // sandbox subdirectories
  std::string cwd = "cwd";
  std::string expected;  // "@" for the sandbox; "error:" prefix for a failure message
  std::string found_by = {};  // "rule source" that found it, where checked
};

class ChromePath : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exe = [&](const std::string& rel) { write_file(box / rel, "#!/bin/sh\n", 0755); };
    exe("both/chrome");
    exe("both/msedge");
    exe("edgeexe/msedge.exe");
    exe("linux/chromium");
    exe("linux/google-chrome-stable");
    exe("chromium-only/chromium");
    write_file(box / "plain/chrome", "not executable", 0644);  // not taken by the search path
    exe("pf/" + kChromeRel);
    exe("pf/" + kEdgeRel);
    exe("pfedge/" + kEdgeRel);
    exe("local/" + kChromeRel);
    exe("home/browsers/chrome");
    exe("cwd/local-chrome");
    exe("cwdchrome/" + kChromeRel);
    exe("cwdedge/" + kEdgeRel);
    fs::create_directories(box / "empty");
    fs::create_symlink(box / "nowhere", box / "dangling");
  }
  void TearDown() override { fs::remove_all(box); }

  // "@" anywhere stands for the sandbox directory.
  std::string in_box(std::string text) const {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at))
      text.replace(at, 1, box.string());
    return text;
  }

  vorlane_test::TempHome home;
  fs::path box = vorlane_test::make_temp_dir("vorlane-chrome-path");
};

TEST_F(ChromePath, Table) {
  const std::string home_dir = home.path().string();
  fs::create_directories(home.path() / "browsers");
  write_file(home.path() / "browsers" / "chrome", "#!/bin/sh\n", 0755);

  const Case cases[] = {
      {"explicit file", "@/home/browsers/chrome", {"both"}, {}, {}, {}, "cwd", "@/home/browsers/chrome",
       "explicit @/home/browsers/chrome"},
      {"explicit ~ expanded", "~/browsers/chrome", {"both"}, {}, {}, {}, "cwd", home_dir + "/browsers/chrome",
       "explicit ~/browsers/chrome"},
      {"explicit ~ missing shows the ~", "~/nothing/chrome", {"both"}, {}, {}, {}, "cwd",
       "error:指定的 Chrome 路径不存在: ~/nothing/chrome"},
      {"explicit directory passes", "@/both", {}, {}, {}, {}, "cwd", "@/both"},
      {"explicit missing: nothing else tried", "@/missing/chrome", {"both"}, "pf", {}, {}, "cwd",
       "error:指定的 Chrome 路径不存在: @/missing/chrome"},
      {"explicit dangling link", "@/dangling", {"both"}, {}, {}, {}, "cwd",
       "error:指定的 Chrome 路径不存在: @/dangling"},
      {"explicit bare name in the working directory stays that file", "local-chrome", {"both"}, {}, {}, {}, "cwd",
       "./local-chrome"},
      {"empty explicit is absent", "", {"both"}, {}, {}, {}, "cwd", "@/both/chrome"},
      {"chrome before msedge", std::nullopt, {"both"}, {}, {}, {}, "cwd", "@/both/chrome"},
      {"first $PATH entry wins", std::nullopt, {"edgeexe", "both"}, {}, {}, {}, "cwd", "@/both/chrome"},
      {"non-executable file is not a command", std::nullopt, {"plain", "edgeexe"}, {}, {}, {}, "cwd",
       "@/edgeexe/msedge.exe"},
      {"msedge.exe on the path beats an installed chrome", std::nullopt, {"edgeexe"}, "pf", {}, {}, "cwd",
       "@/edgeexe/msedge.exe", "search msedge.exe"},
      {"ProgramFiles chrome", std::nullopt, {"empty"}, "pf", "pfedge", "local", "cwd", "@/pf/" + kChromeRel},
      {"LOCALAPPDATA chrome after program files, before any edge", std::nullopt, {"empty"}, "pfedge", "empty",
       "local", "cwd", "@/local/" + kChromeRel, "install LOCALAPPDATA"},
      {"edge only when no chrome location exists", std::nullopt, {"empty"}, "pfedge", {}, {}, "cwd",
       "@/pfedge/" + kEdgeRel},
      {"unset variables: relative chrome in the working directory", std::nullopt, {"empty"}, {}, {}, {},
       "cwdchrome", kChromeRel},
      {"unset variables: relative edge in the working directory", std::nullopt, {"empty"}, {}, {}, {}, "cwdedge",
       kEdgeRel},
      {"install location beats the Linux names", std::nullopt, {"linux"}, "pf", {}, {}, "cwd",
       "@/pf/" + kChromeRel},
      {"Linux names in their order", std::nullopt, {"linux"}, {}, {}, {}, "cwd", "@/linux/google-chrome-stable",
       "fallback google-chrome-stable"},
      {"chromium on the path", std::nullopt, {"empty", "chromium-only"}, {}, {}, {}, "cwd",
       "@/chromium-only/chromium"},
      {"nothing anywhere", std::nullopt, {"empty"}, {}, {}, {}, "cwd", "error:" + kNotFound},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path_value;
    for (const auto& dir : c.path_dirs) path_value += (path_value.empty() ? "" : ":") + (box / dir).string();
    auto var = [&](const std::optional<std::string>& rel) {
      return rel ? std::optional<std::string>((box / *rel).string()) : std::nullopt;
    };
    ScopedEnv path("PATH", path_value);
    ScopedEnv pf("ProgramFiles", var(c.program_files));
    ScopedEnv pf86("ProgramFiles(x86)", var(c.program_files_x86));
    ScopedEnv local("LOCALAPPDATA", var(c.local_app_data));
    fs::create_directories(box / c.cwd);
    ScopedCwd cwd(box / c.cwd);
    const auto explicit_path = c.chrome_path ? std::optional<std::string>(in_box(*c.chrome_path)) : std::nullopt;

    if (c.expected.starts_with("error:")) {
      try {
        attach::resolve_chrome_path(explicit_path);
        ADD_FAILURE() << "no error";
      } catch (const ChromeCdpUnavailableError& e) {
        EXPECT_EQ(e.what(), in_box(c.expected.substr(6)));
        // The not-found failures are the service's own: nothing chained.
        EXPECT_NO_THROW(std::rethrow_if_nested(e));
      }
    } else {
      EXPECT_EQ(attach::resolve_chrome_path(explicit_path), in_box(c.expected));
      if (!c.found_by.empty()) {
        const auto found = attach::find_chrome_path(explicit_path);
        const char* rules[] = {"explicit", "search", "install", "fallback"};
        EXPECT_EQ(std::string(rules[static_cast<int>(found.rule)]) + " " + found.source, in_box(c.found_by));
        EXPECT_EQ(found.path, in_box(c.expected));
      }
    }
  }
}

}  // namespace
