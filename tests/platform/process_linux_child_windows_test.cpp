// A Linux program started under Wine (the test browser is one): no handle nor
// real PID comes back, and the start follows it as the Linux process it is, so
// that the PID a launched browser reports is compared with the real one.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.hpp"

namespace {

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(WineLinuxChild, IsFollowedByItsLinuxPidUntilStopped) {
  if (!under_wine()) GTEST_SKIP() << "only Wine starts Linux programs";
  const std::string unix_file = "/tmp/vorlane-foreign-" + std::to_string(::GetCurrentProcessId());
  const std::filesystem::path seen_from_windows = "Z:" + unix_file;
  std::filesystem::remove(seen_from_windows);
  auto child = platform::start_process({"Z:\\bin\\sh", "-c", "echo $$ > " + unix_file + "; exec sleep 30"});

  std::string linux_pid;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (linux_pid.empty() && std::chrono::steady_clock::now() < until) {
    std::ifstream(seen_from_windows) >> linux_pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(linux_pid.empty()) << "the program did not run";
  EXPECT_EQ(std::to_string(child.pid()), linux_pid);
  EXPECT_FALSE(child.poll());
  child.stop();
  std::optional<platform::ExitStatus> status;
  const auto stop_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(status = child.poll()) && std::chrono::steady_clock::now() < stop_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(status) << "still running after stop";
  EXPECT_FALSE(status->known);
  std::filesystem::remove(seen_from_windows);
}

}  // namespace
