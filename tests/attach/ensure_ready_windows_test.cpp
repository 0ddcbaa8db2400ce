// The attach-or-launch decision with a stand-in browser that is a Windows
// program (tests/programs/test_child_windows.cpp), so the launch is followed by
// its process handle as on Windows: its exit code, TerminateProcess, and a
// person's browser on the port left alone while ours is ended.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "../platform/nested_error.hpp"
#include "attach/ensure_ready_fixture.hpp"
#include "automation/automation.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
namespace fs = std::filesystem;
using attach_test::EnsureReadyNoBrowser;
using attach_test::ScopedEnv;
using vorlane::amazon_rufus::domain::ChromeCdpUnavailableError;

// The stand-in's process id, once it has written it.
DWORD written_pid(const fs::path& pid_file) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    DWORD pid = 0;
    if (std::ifstream(pid_file) >> pid) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// The process of that id, opened to wait on and to end; null when it is gone.
HANDLE open_running(DWORD pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  if (process != nullptr && ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
    ::CloseHandle(process);
    return nullptr;
  }
  return process;
}

class EnsureReadyWindowsChild : public EnsureReadyNoBrowser {
 protected:
  std::optional<platform::ChildProcess> launch(const std::string& url, int timeout_seconds,
                                               platform::Env& with_env) {
    return attach::ensure_cdp_ready({.endpoint = vorlane_test::endpoint_of(url),
                                     .timeout_seconds = timeout_seconds,
                                     .chrome_path = VORLANE_TEST_CHILD_PATH,
                                     .new_chrome = true},
                                    with_env);
  }
  fs::path pid_file = empty / "child.pid";
  ScopedEnv pid_variable{"VORLANE_TEST_CHILD_PID_FILE", pid_file.string()};
};

// Dead on the way up: noticed at once, the cause naming its exit code as the
// process handle gives it (a code above 255 too, which no POSIX status holds).
TEST_F(EnsureReadyWindowsChild, ALaunchThatExitsAtOnceFailsAtOnceNamingItsExitCode) {
  for (const char* code : {"21", "0", "1000"}) {
    SCOPED_TRACE(code);
    ScopedEnv exit_code("VORLANE_TEST_CHILD_EXIT", code);
    const auto start = std::chrono::steady_clock::now();
    try {
      launch(cdp_url, 10, platform::system_env());
      ADD_FAILURE() << "no error";
    } catch (const ChromeCdpUnavailableError& e) {
      EXPECT_EQ(std::string(e.what()), "Chrome CDP 端点不可用: " + cdp_url);
      EXPECT_EQ(platform_test::what_of(platform_test::cause_of(e)),
                std::string("本次启动的浏览器进程已退出，退出状态 ") + code);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    fs::remove(pid_file);
  }
}

// One that stays up without answering: the wait's own error after the whole
// window, and the process runs on (nothing is undone).
TEST_F(EnsureReadyWindowsChild, ALaunchThatNeverAnswersFailsWithTheWaitsErrorAndRunsOn) {
  try {
    launch(cdp_url, 2, env);
    FAIL() << "no error";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()), "Chrome CDP 端点不可用: " + cdp_url);
  }
  const DWORD pid = written_pid(pid_file);
  ASSERT_NE(pid, 0u);
  const HANDLE process = open_running(pid);
  ASSERT_NE(process, nullptr) << "the launched program was ended";
  ::TerminateProcess(process, 9);
  ::CloseHandle(process);
}

// A person's browser holds the port: ours is told apart by its process id and
// ended through its handle (TerminateProcess, exit code 1), the person's stays.
using WindowsChildLaunchE2e = EnsureReadyWindowsChild;
TEST_F(WindowsChildLaunchE2e, OursIsEndedThroughItsHandleWhenAPersonsBrowserHoldsThePort) {
  vorlane_test::TestBrowser person;
  auto launched = launch(person.cdp_url(), 20, platform::system_env());
  ASSERT_TRUE(launched);
  const DWORD pid = written_pid(pid_file);
  EXPECT_EQ(static_cast<DWORD>(launched->pid()), pid);
  auto client = automation::default_client_loader()();
  client->start();
  auto browser = client->connect_over_cdp(automation::CdpEndpoint::parse(person.cdp_url()));
  EXPECT_THROW(attach::confirm_launched_browser(*browser, vorlane_test::endpoint_of(person.cdp_url()), *launched,
                                                platform::real_clock()),
               ChromeCdpUnavailableError);
  client->stop();
  const auto status = launched->poll();
  ASSERT_TRUE(status) << "ours was left running";
  EXPECT_TRUE(status->known);
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->number, 1);
  EXPECT_EQ(open_running(pid), nullptr);
  EXPECT_TRUE(person.alive());
}

}  // namespace
