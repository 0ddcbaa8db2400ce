// The command line launching a Windows program as the browser
// (tests/programs/test_child_windows.cpp), so the launch is followed by its
// process handle as on Windows: the exit code in the failure, and ours ended
// through the handle when a person's browser holds the port.

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/cli_run.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"

namespace {

namespace fs = std::filesystem;
using vorlane_test::vorlane;

// The processes of that image name started by `parent` that still run.
std::vector<DWORD> running_children(DWORD parent, const std::wstring& image) {
  std::vector<DWORD> pids;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, image.c_str()) == 0)
      pids.push_back(entry.th32ProcessID);
  ::CloseHandle(snapshot);
  return pids;
}

class WindowsChildCliE2e : public testing::Test {
 protected:
  ~WindowsChildCliE2e() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  vorlane_test::Run capture_with_child(const std::string& cdp_url, std::map<std::string, std::string> env) {
    env["VORLANE_TEST_CHILD_PID_FILE"] = pid_file_.string();
    return vorlane({"amazon-rufus", "capture", "US", "B0ABC12345", "--cdp-url", cdp_url, "--chrome-path",
                    VORLANE_TEST_CHILD_PATH, "--new-chrome", "--timeout", "10"},
                   env);
  }
  // The stand-in's process id once written, 0 when it never started.
  DWORD child_pid() const {
    DWORD pid = 0;
    std::ifstream(pid_file_) >> pid;
    return pid;
  }

  vorlane_test::TempHome home_;
  fs::path dir_ = vorlane_test::make_temp_dir("vorlane-cli-child");
  fs::path pid_file_ = dir_ / "child.pid";
};

TEST_F(WindowsChildCliE2e, ABrowserThatExitsAtOnceIsReportedWithItsExitCode) {
  for (const char* code : {"21", "0"}) {
    SCOPED_TRACE(code);
    const std::string cdp_url = "http://127.0.0.1:" + std::to_string(vorlane_test::free_port());
    const auto start = std::chrono::steady_clock::now();
    const vorlane_test::Run run = capture_with_child(cdp_url, {{"VORLANE_TEST_CHILD_EXIT", code}});
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_NE(run.err.find("Chrome CDP 端点不可用: " + cdp_url + "\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(std::string("本次启动的浏览器进程已退出，退出状态 ") + code + "\n"), std::string::npos)
        << run.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << "waited out the window";
    EXPECT_NE(child_pid(), 0u) << "the stand-in never ran";
  }
}

// The stand-in may be ended before it has written anything, so it is looked
// for as a child of the command line.
TEST_F(WindowsChildCliE2e, OursIsEndedAndAPersonsBrowserOnThePortKept) {
  vorlane_test::TestBrowser person;
  const auto started = vorlane_test::start_program(
      {VORLANE_CLI_PATH, "amazon-rufus", "capture", "US", "B0ABC12345", "--cdp-url", person.cdp_url(),
       "--chrome-path", VORLANE_TEST_CHILD_PATH, "--new-chrome", "--timeout", "10"});
  const vorlane_test::Run run = vorlane_test::finish_program(started);
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_NE(run.err.find("已关闭本次启动的浏览器：" + person.cdp_url() + "\n"), std::string::npos) << run.err;
  for (const DWORD pid : running_children(static_cast<DWORD>(started.pid), L"vorlane-test-child.exe")) {
    ADD_FAILURE() << "the launched program was left running";
    if (const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
      ::TerminateProcess(process, 9);
      ::CloseHandle(process);
    }
  }
  EXPECT_TRUE(person.alive());
}

}  // namespace
