// The Wine runs' child tracker (support/wine_child_windows.cpp): a Linux
// program started from the Windows side is followed by the PID it appends to
// $VORLANE_WRAPPER_PID_FILE, as the test browser's wrapper does, each PID taken
// by one start only, until it is stopped.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_home.hpp"
#include "support/windows_host.hpp"

namespace {

namespace fs = std::filesystem;
using vorlane_test::windows_detail::linux_process_ended;
using vorlane_test::windows_detail::wine_unix_path;

std::optional<platform::ExitStatus> exit_within(platform::ChildProcess& child, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto status = child.poll()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

class WineChildTracker : public testing::Test {
 protected:
  void SetUp() override {
    if (!wine_unix_path(dir_)) GTEST_SKIP() << "only Wine starts Linux programs";
    unix_list_ = *wine_unix_path(list_);
    ::SetEnvironmentVariableW(L"VORLANE_WRAPPER_PID_FILE", list_.wstring().c_str());
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"VORLANE_WRAPPER_PID_FILE", nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A Linux shell that lists its PID as the wrapper does and stays up.
  platform::ChildProcess start_listed() {
    return platform::start_process({"Z:\\bin\\sh", "-c", "echo $$ >> '" + unix_list_ + "'; exec sleep 30"});
  }

  fs::path dir_ = vorlane_test::make_temp_dir("vorlane-wine-child");
  fs::path list_ = dir_ / "pids";
  std::string unix_list_;
};

TEST_F(WineChildTracker, FollowsTheListedPidUntilStopped) {
  auto child = start_listed();
  const int pid = child.pid();
  ASSERT_GT(pid, 0) << "not followed";
  EXPECT_FALSE(linux_process_ended(pid));
  EXPECT_FALSE(child.poll());
  child.stop();
  const auto status = exit_within(child, std::chrono::seconds(10));
  ASSERT_TRUE(status) << "still running after stop";
  EXPECT_FALSE(status->known);
  EXPECT_TRUE(linux_process_ended(pid));
}

// Starts at the same moment sharing one list: each follows a PID of its own,
// and together they follow every PID listed.
TEST_F(WineChildTracker, EachListedPidIsTakenByOneStart) {
  std::vector<std::optional<platform::ChildProcess>> children(3);
  std::vector<std::thread> starts;
  for (auto& child : children) starts.emplace_back([&] { child.emplace(start_listed()); });
  for (auto& start : starts) start.join();
  std::set<int> followed;
  for (auto& child : children) followed.insert(child->pid());
  std::set<int> listed;
  std::ifstream in(list_);
  for (int pid; in >> pid;) listed.insert(pid);
  EXPECT_EQ(followed, listed);
  EXPECT_EQ(followed.size(), children.size());
  for (auto& child : children) {
    child->kill();
    EXPECT_TRUE(exit_within(*child, std::chrono::seconds(10)));
  }
}

}  // namespace
