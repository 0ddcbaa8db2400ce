// A preference file of the owned profile that the process cannot read, cannot
// replace, or cannot finish writing: the launch goes on with the exact command
// line, the other preference files still get their edit, and the file keeps
// its bytes, owner and mode, with no temporary file left beside it.
//
// Root ignores file modes, so the read and replace cases run in a forked child
// that has dropped to nobody (any other user is bound by the modes already); the cut-short write runs in a child whose file
// size limit is below the new content (the write fails with EFBIG).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"
#include "support/test_browser.hpp"
#include "unprivileged.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace fs = std::filesystem;
namespace attach = vorlane::amazon_rufus::services::attach;
using namespace vorlane_fault;
using std::chrono::milliseconds;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

void own(const fs::path& p, uid_t uid, gid_t gid, mode_t mode) { set_owner_and_mode(p.string(), uid, gid, mode); }

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "Preferences") names.push_back(e.path().filename().string());
  return names;
}

// Browser-written preferences with an auto-open key switched on, padded to `size`.
std::string preferences_text(std::size_t size) {
  std::string text = R"({"devtools":{"preferences":{"autoOpenDevToolsForTabs":true}},"padding":")";
  if (text.size() + 2 < size) text += std::string(size - text.size() - 2, 'x');
  return text + "\"}";
}

struct Case {
  const char* name;
  bool drop_privileges;
  mode_t file_mode;       // of Default/Preferences, owned by root
  rlim_t file_size_limit;
  std::size_t file_size;
};

TEST(PreferenceFileFault, LaunchGoesOnAndTheFileStaysWhole) {
  for (const Case& c : {Case{"unreadable", true, 0000, 0, 200}, Case{"not replaceable", true, 0644, 0, 200},
                        Case{"write cut short", false, 0644, 4096, 256 * 1024}}) {
    SCOPED_TRACE(c.name);
    vorlane_test::TempHome home;
    vorlane_test::LaunchedBrowserWatch watch;
    // The wrapper (run as nobody) appends to the watch's files.
    const fs::path pid_file = std::getenv("VORLANE_WRAPPER_PID_FILE");
    const fs::path args_file = std::getenv("VORLANE_WRAPPER_ARGS_FILE");
    own(pid_file.parent_path(), 0, 0, 0777);
    setenv("VORLANE_WRAPPER_EXTRA_FLAGS", "--no-sandbox", 1);  // Chromium as nobody

    const int port = vorlane_test::free_port();
    const fs::path profile = attach::owned_profile_dir(port);
    fs::create_directories(profile / "Default");
    fs::create_directories(profile / "Profile 1");
    for (const fs::path& p : {home.path(), home.path() / ".vorlane", attach::profile_root()}) own(p, 0, 0, 0755);
    own(profile, kUnprivilegedUid, kUnprivilegedGid, 0755);
    own(profile / "Profile 1", kUnprivilegedUid, kUnprivilegedGid, 0755);

    const fs::path blocked = profile / "Default" / "Preferences";
    const std::string original = preferences_text(c.file_size);
    write_all(blocked, original);
    own(blocked, 0, 0, c.file_mode);
    const fs::path editable = profile / "Profile 1" / "Preferences";
    write_all(editable, R"({"devtools":{"auto_open_devtools_for_tabs":true},"x":1})");
    own(editable, kUnprivilegedUid, kUnprivilegedGid, 0644);
    own(profile / "Default", 0, 0, c.drop_privileges ? 0555 : 0755);  // 0555: nobody can put a file in it

    const std::string chrome = vorlane_test::chromium_wrapper_path().string();
    const std::string cdp_url = "http://127.0.0.1:" + std::to_string(port);
    const int code = run_in_child({.drop_privileges = c.drop_privileges, .file_size_limit = c.file_size_limit}, [&] {
      attach::start_new_chrome({.endpoint = vorlane_test::endpoint_of(cdp_url), .chrome_path = chrome});
      return true;
    });
    EXPECT_EQ(code, 0) << "the launch did not go on";

    // The file first: nothing of it lost, nothing left beside it.
    struct stat st {};
    ASSERT_EQ(::stat(blocked.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, running_as_root() ? 0u : ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, c.file_mode);
    EXPECT_TRUE(leftovers(profile / "Default").empty());
    ::chmod(blocked.c_str(), 0644);  // to read it back as any user
    EXPECT_EQ(read_all(blocked), original);
    // The walk went past it: the next file got its edit.
    EXPECT_EQ(read_all(editable), R"({"devtools":{"auto_open_devtools_for_tabs":false},"x":1})");

    // The browser was started with the five arguments, nothing added.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (watch.pids().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(watch.pids().size(), 1u);
    const std::vector<std::string> expected = {"--remote-debugging-port=" + std::to_string(port),
                                               "--user-data-dir=" + profile.string(), "--no-first-run",
                                               "--no-default-browser-check"};
    EXPECT_EQ(watch.recorded_args(), expected);
    watch.kill_all();
    EXPECT_TRUE(watch.wait_all_exited(milliseconds(10000)));
    unsetenv("VORLANE_WRAPPER_EXTRA_FLAGS");
    ::chmod((profile / "Default").c_str(), 0755);
    std::error_code ec;
    fs::remove_all(profile, ec);
  }
}

}  // namespace
