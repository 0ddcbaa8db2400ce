// clear_owned_profile under attack: a profile the process cannot empty, a
// browser still running on it, a mount inside it, and the profile (or a directory inside it)
// swapped for a symbolic link to a directory outside while the deletion runs.
// Whatever happens, nothing outside the owned profile is ever deleted: a
// canary directory beside the profile root proves it.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include "fault_fixtures.hpp"
#include "support/marketplace_server.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"
#include "unprivileged.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"

namespace {

namespace fs = std::filesystem;
namespace services = vorlane::amazon_rufus::services;
namespace domain = vorlane::amazon_rufus::domain;
namespace attach = vorlane::amazon_rufus::services::attach;
using namespace vorlane_fault;

constexpr const char* kRemoveFailed = "无法删除 vorlane Rufus Chrome profile，请先关闭对应调试 Chrome 后重试。";
constexpr const char* kRefuseOutside = "拒绝删除非 vorlane Rufus Chrome profile";
constexpr const char* kRefuseName = "拒绝删除非 Rufus 调试 Chrome profile";
constexpr const char* kRefuseNotDir = "vorlane Rufus Chrome profile 不是目录，拒绝删除。";

void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A directory outside the profile root, filled with files that must survive.
struct Canary {
  explicit Canary(const fs::path& dir) : dir(dir) {
    for (const char* name : {"a", "b", "deep/c", "deep/er/d"}) touch(dir / name, name);
  }
  void expect_whole() const {
    for (const char* name : {"a", "b", "deep/c", "deep/er/d"}) {
      std::ifstream in(dir / name);
      std::string text;
      std::getline(in, text);
      EXPECT_EQ(text, name) << "canary file " << name << " was touched";
    }
  }
  fs::path dir;
};

// Emptying fails part-way (a directory the process may not write): the
// step-8 error with the system's error as cause; what could not be removed
// stays, and a later call with the rights finishes the job.
TEST(OwnedProfileLocked, DeletionFailsWithTheCloseBrowserMessageAndALaterCallFinishes) {
  vorlane_test::TempHome home;
  const Canary canary(home.path() / "outside");
  const fs::path profile = attach::owned_profile_dir(9222);
  touch(profile / "Default" / "Preferences", "{}");
  touch(profile / "Default" / "Cache" / "data_0");
  touch(profile / "Local State", "{}");
  for (const fs::path& p : {home.path(), home.path() / ".vorlane", attach::profile_root()})
    set_owner_and_mode(p.string(), 0, 0, 0755);
  for (const auto& e : fs::recursive_directory_iterator(profile))
    if (!e.is_symlink()) set_owner_and_mode(e.path().string(), kUnprivilegedUid, kUnprivilegedGid, e.is_directory() ? 0755 : 0644);
  set_owner_and_mode(profile.string(), kUnprivilegedUid, kUnprivilegedGid, 0755);
  set_owner_and_mode((profile / "Default" / "Cache").string(), 0, 0, 0555);  // nobody can empty it

  const int code = run_in_child({.drop_privileges = true}, [] {
    try {
      services::BrowserAttachService().clear_owned_profile();
    } catch (const domain::ChromeCdpUnavailableError& e) {
      if (std::string(e.what()) != kRemoveFailed) return false;
      try {
        std::rethrow_if_nested(e);
      } catch (const std::system_error& cause) {
        return cause.code() == std::errc::permission_denied;
      }
    }
    return false;
  });
  EXPECT_EQ(code, 0) << "expected the removal error with a permission-denied cause";
  EXPECT_TRUE(fs::exists(profile / "Default" / "Cache" / "data_0"));
  canary.expect_whole();

  ASSERT_EQ(::chmod((profile / "Default" / "Cache").c_str(), 0755), 0);  // the lock is gone
  services::BrowserAttachService service;
  EXPECT_TRUE(service.clear_owned_profile().deleted);
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(fs::exists(attach::profile_root()));
  canary.expect_whole();
}

// Waits until no running process was started on `profile`: the browser's
// helpers carry its --user-data-dir (their titles join the arguments with
// spaces) and go a moment after it. False on time-out.
bool wait_profile_unused(const fs::path& profile, milliseconds within) {
  const std::string wanted = "--user-data-dir=" + profile.string();
  const auto until = Clock::now() + within;
  for (;;) {
    bool used = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
      for (auto at = cmdline.find(wanted); !used && at != std::string::npos; at = cmdline.find(wanted, at + 1)) {
        const auto end = at + wanted.size();
        used = end == cmdline.size() || cmdline[end] == '\0' || cmdline[end] == ' ';
      }
      if (used) break;
    }
    if (!used) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// A browser still running on the owned profile: the removal refuses, naming
// the browser's process, and leaves the profile whole. Killed, the browser
// leaves its lock behind; that stale lock holds nothing, and the profile goes.
TEST(OwnedProfileLocked, BrowserRunningOnItIsRefusedAndOnceItIsGoneTheProfileGoes) {
  vorlane_test::TempHome home;
  const Canary canary(home.path() / "outside");
  vorlane_test::MarketplaceServer server;
  vorlane_test::LaunchedBrowserWatch watch;
  const int port = vorlane_test::free_port();
  const std::string cdp_url = "http://127.0.0.1:" + std::to_string(port);
  services::BrowserAttachService service;
  service.open_marketplace_for_login({.marketplace_url = server.origin() + "/",
                                      .cdp_url = cdp_url,
                                      .timeout_seconds = 10,
                                      .chrome_path = vorlane_test::chromium_wrapper_path().string()});
  ASSERT_EQ(watch.pids().size(), 1u);
  const pid_t browser = watch.pids()[0];
  const fs::path profile = attach::owned_profile_dir(port);
  // Chromium's lock on its profile is a link to "host-pid".
  ASSERT_TRUE(fs::is_symlink(profile / "SingletonLock"));
  touch(profile / "Default" / "vorlane-marker", "mine");

  const Failure f = run_timed([&] { service.clear_owned_profile({.cdp_url = cdp_url}); });
  EXPECT_EQ(message_as<domain::ChromeCdpUnavailableError>(f.error),
            "vorlane Rufus Chrome profile 正被运行中的调试 Chrome 使用（进程 " + std::to_string(browser) +
                "），请先关闭它后重试。");
  for (const char* kept : {"SingletonLock", "Local State", "Default/vorlane-marker"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(profile / kept))) << kept << " was deleted";
  EXPECT_TRUE(watch.any_alive()) << "the browser was stopped";

  watch.kill_all();
  ASSERT_TRUE(watch.wait_all_exited(std::chrono::milliseconds(10000)));
  ASSERT_TRUE(wait_profile_unused(profile, milliseconds(15000))) << "the browser's helpers outlived it";
  ASSERT_TRUE(fs::is_symlink(profile / "SingletonLock")) << "the killed browser took its lock with it";
  const Failure after = run_timed([&] { EXPECT_TRUE(service.clear_owned_profile({.cdp_url = cdp_url}).deleted); });
  EXPECT_FALSE(after.error) << (after.error ? what_of(after.error) : "") << " / "
                            << (after.error && cause_of(after.error) ? what_of(cause_of(after.error)) : "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
  EXPECT_TRUE(fs::exists(attach::profile_root()));
  canary.expect_whole();
}

// Another place mounted in the owned profile (or on it): a deletion would
// empty the mounted directory, which lies outside the profile, even on the
// same file system (a bind mount keeps the device number). It is refused
// before anything is deleted. Each mount is made in a child's own mount
// namespace, private to it, so it goes with the child whatever happens.
TEST(OwnedProfileMounts, AMountRefusesTheDeletionBeforeAnythingIsDeleted) {
  ASSERT_TRUE(running_as_root()) << "mounting needs root";
  struct Case {
    const char* name;
    const char* mount_point;  // in the profile; "" for the profile itself
    const char* source;       // in the canary
  };
  const Case cases[] = {
      {"a directory bound inside", "Default/Cache", ""},
      {"a file bound inside", "Local State", "a"},
      {"the profile itself bound from outside", "", ""},
  };
  const char* const profile_files[] = {"Default/Preferences", "Default/Cache/data_0", "Local State"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorlane_test::TempHome home;
    const Canary canary(home.path() / "outside");
    const fs::path profile = attach::owned_profile_dir(9222);
    for (const char* file : profile_files) touch(profile / file, "{}");
    const fs::path source = canary.dir / c.source;
    const fs::path target = profile / c.mount_point;
    const std::string expected =
        std::string("vorlane Rufus Chrome profile 内有其他文件系统的挂载点，拒绝删除：") +
        (*c.mount_point ? target : profile).string();

    const int code = run_in_child({}, [&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::perror("child: mount");
        return false;
      }
      try {
        services::BrowserAttachService().clear_owned_profile();
        std::fprintf(stderr, "child: no error\n");
      } catch (const domain::ChromeCdpUnavailableError& e) {
        if (e.what() == expected) return true;
        std::fprintf(stderr, "child: %s\n", e.what());
      }
      return false;
    });
    EXPECT_EQ(code, 0);
    canary.expect_whole();
    for (const char* file : profile_files) EXPECT_TRUE(fs::exists(profile / file)) << file << " was deleted";
  }
}

// The profile, and a directory inside it, are swapped for a link to the canary
// over and over while the deletion runs. Every call ends with a result or one
// of the documented errors, and the canary keeps every file.
TEST(OwnedProfileReplaced, LinkSwappedInDuringTheDeletionNeverReachesOutside) {
  vorlane_test::TempHome home;
  const Canary canary(home.path() / "outside");
  const fs::path profile = attach::owned_profile_dir(9222);
  const fs::path parked = attach::profile_root() / "parked";
  auto fill = [&] {
    std::error_code ec;
    fs::create_directories(profile / "Default" / "Cache", ec);
    for (int i = 0; i < 20; ++i) std::ofstream(profile / "Default" / ("f" + std::to_string(i))) << "x";
    std::ofstream(profile / "Default" / "Cache" / "data_0") << "x";
  };
  fill();

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::error_code ec;
    for (unsigned i = 0; !stop; ++i) {
      if (i % 2 == 0) {
        // The whole profile: move it aside, put a link in its place, put it back.
        if (fs::rename(profile, parked, ec), !ec) {
          fs::create_directory_symlink(canary.dir, profile, ec);
          std::this_thread::yield();
          fs::remove(profile, ec);  // the link only
          fs::rename(parked, profile, ec);
        }
      } else {
        // A directory inside it.
        const fs::path inner = profile / "Default" / "Cache";
        const fs::path aside = profile / "Default" / "Cache.aside";
        if (fs::rename(inner, aside, ec), !ec) {
          fs::create_directory_symlink(canary.dir, inner, ec);
          std::this_thread::yield();
          fs::remove(inner, ec);
          fs::rename(aside, inner, ec);
        }
      }
    }
  });

  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } join{stop, swapper};

  std::map<std::string, int> outcomes;
  services::BrowserAttachService service;
  const auto until = Clock::now() + std::chrono::seconds(4);
  while (Clock::now() < until) {
    try {
      outcomes[service.clear_owned_profile().deleted ? "deleted" : "none"]++;
    } catch (const domain::ChromeCdpUnavailableError& e) {
      const std::string m = e.what();
      EXPECT_TRUE(m == kRemoveFailed || m == kRefuseOutside || m == kRefuseName || m == kRefuseNotDir) << m;
      outcomes[m]++;
    } catch (const fs::filesystem_error& e) {
      outcomes[std::string("filesystem: ") + e.code().message()]++;  // resolution raced: passes through
    } catch (const std::exception& e) {
      ADD_FAILURE() << "undocumented error: " << e.what();
    }
    std::error_code ec;
    if (!fs::exists(profile, ec) && !fs::exists(parked, ec)) fill();
  }
  stop = true;
  swapper.join();

  canary.expect_whole();
  EXPECT_TRUE(fs::is_directory(canary.dir)) << "the canary directory itself is gone";
  EXPECT_GT(outcomes["deleted"], 0) << "the race never let a deletion through";
  for (const auto& [what, count] : outcomes) std::printf("  %-40s %d\n", what.c_str(), count);
  // Nothing of the link itself points anywhere odd afterwards.
  std::error_code ec;
  if (fs::is_symlink(profile, ec)) fs::remove(profile, ec);
}

}  // namespace
