// The Windows start: quoting as the system splits it, no console, output on
// the null device, nothing inherited but it, the exit code, TerminateProcess.
// The child is this test program itself, which, started with
// VORLANE_PROCESS_CHILD set, reports what it was given and exits before any test runs.

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/child_tracker.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/win32_text.hpp"

namespace {

namespace fs = std::filesystem;
using platform::win32::utf8_from_wide;
using platform::win32::wide_from_utf8;

std::optional<std::wstring> env(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD size = ::GetEnvironmentVariableW(name, value, 32768);
  if (size == 0 || size >= 32768) return std::nullopt;
  return std::wstring(value, size);
}

const char* file_type(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
  switch (::GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      return "char";
    case FILE_TYPE_DISK:
      return "disk";
    case FILE_TYPE_PIPE:
      return "pipe";
    default:
      return "unknown";
  }
}

// The child side: the report, one line each, then the arguments after argv[0].
const bool child_reported = [] {
  const auto report = env(L"VORLANE_PROCESS_CHILD");
  if (!report) return false;
  if (env(L"VORLANE_PROCESS_CHILD_SLEEP")) ::Sleep(60000);
  std::ostringstream out;
  out << (::GetConsoleWindow() == nullptr ? "no-console" : "console") << "\n";
  out << file_type(::GetStdHandle(STD_INPUT_HANDLE)) << " " << file_type(::GetStdHandle(STD_OUTPUT_HANDLE)) << " "
      << file_type(::GetStdHandle(STD_ERROR_HANDLE)) << "\n";
  DWORD flags = 0;
  const auto probe = env(L"VORLANE_PROCESS_CHILD_HANDLE");
  const HANDLE inheritable = probe ? reinterpret_cast<HANDLE>(std::stoull(*probe)) : nullptr;
  out << (inheritable != nullptr && ::GetHandleInformation(inheritable, &flags) ? "inherited" : "not-inherited")
      << "\n";
  // As the command line's main reads them.
  const std::vector<std::string> arguments = platform::program_arguments(__argc, __argv);
  for (std::size_t i = 1; i < arguments.size(); ++i) out << "[" << arguments[i] << "]\n";
  std::ofstream(fs::path(*report), std::ios::binary) << out.str() << "done\n";
  ::ExitProcess(7);
  return true;
}();

std::wstring self_path() {
  wchar_t path[MAX_PATH];
  const DWORD size = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, size);
}

struct ScopedEnv {
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) { ::SetEnvironmentVariableW(name, value.c_str()); }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, nullptr); }
  const wchar_t* name_;
};

std::optional<platform::ExitStatus> exit_of(platform::ChildProcess& child) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (auto status = child.poll()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string read_report(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class WindowsChildProcess : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path(L"vorlane-proc-\u00fc" + std::to_wstring(::GetCurrentProcessId()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(WindowsChildProcess, GetsItsArgumentsIntactWithoutAConsoleAndWithOnlyTheNullDevice) {
  const fs::path report = dir_ / L"report \u4e2d.txt";
  ScopedEnv child(L"VORLANE_PROCESS_CHILD", report.wstring());
  // An inheritable handle of ours that the program must not get.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ScopedEnv probe(L"VORLANE_PROCESS_CHILD_HANDLE", std::to_wstring(reinterpret_cast<std::uintptr_t>(event)));

  const std::vector<std::string> arguments = {
      "plain", "", "with space", "say \"hi\"", "C:\\dir with space\\", "a\\\\\"b", "trailing\\", "ü 中文"};
  std::vector<std::string> argv = {utf8_from_wide(self_path())};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto started = platform::start_process(argv);
  EXPECT_GT(started.pid(), 0);
  const auto status = exit_of(started);
  ::CloseHandle(event);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->number, 7);

  std::string expected = "no-console\nchar char char\nnot-inherited\n";
  for (const auto& argument : arguments) expected += "[" + argument + "]\n";
  EXPECT_EQ(read_report(report), expected + "done\n");
}

TEST_F(WindowsChildProcess, KillsOnlyWhileNotSeenToExit) {
  const fs::path report = dir_ / L"report";
  ScopedEnv child(L"VORLANE_PROCESS_CHILD", report.wstring());
  ScopedEnv sleep(L"VORLANE_PROCESS_CHILD_SLEEP", L"1");
  auto running = platform::start_process({utf8_from_wide(self_path())});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(running.poll());
  running.stop();
  const auto status = exit_of(running);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->number, 1);
  running.kill();  // seen to exit: nothing is done to an id that may be someone else's now
  EXPECT_EQ(running.poll()->number, 1);
  EXPECT_FALSE(fs::exists(report));
}

TEST_F(WindowsChildProcess, ReportsWhatCannotBeExecuted) {
  std::ofstream(dir_ / L"plain.txt") << "text";
  struct Case {
    std::string program;
    std::errc expected;
  };
  const Case cases[] = {
      {utf8_from_wide((dir_ / L"missing.exe").wstring()), std::errc::no_such_file_or_directory},
      {utf8_from_wide(dir_.wstring()), std::errc::permission_denied},
      {"vorlane-no-such-program", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    try {
      platform::start_process({c.program, "--flag"});
      ADD_FAILURE() << "no error for " << c.program;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), c.expected) << c.program << ": " << e.what();
    }
  }
  EXPECT_THROW(platform::start_process({}), std::system_error);
}

// The tracker is the only way to follow a start that comes back without a
// process handle (under Wine: any Linux program), and is never asked about one
// that has a handle. Without one, as in the shipped program, such a child has
// id 0, never exits and is never stopped.
class ChildTrackerSeam : public testing::Test {
 protected:
  struct Seen {
    int polls = 0;
    int kills = 0;
  };
  class FakeChild : public platform::ForeignChild {
   public:
    explicit FakeChild(Seen& seen) : seen_(seen) {}
    int pid() const override { return 4242; }
    std::optional<platform::ExitStatus> poll() override {
      ++seen_.polls;
      if (seen_.kills == 0) return std::nullopt;
      return platform::ExitStatus{.known = false};
    }
    void kill() override { ++seen_.kills; }
    void stop() override { ++seen_.kills; }

   private:
    Seen& seen_;
  };

  void SetUp() override {
    previous_ = platform::set_child_tracker([this](const std::vector<std::string>& argv) {
      asked_.push_back(argv);
      return std::make_unique<FakeChild>(seen_);
    });
  }
  void TearDown() override { platform::set_child_tracker(previous_); }

  static bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }

  platform::ChildTracker previous_;
  std::vector<std::vector<std::string>> asked_;
  Seen seen_;
};

TEST_F(ChildTrackerSeam, IsNeverAskedAboutAStartThatHasAHandle) {
  ScopedEnv exit_code(L"VORLANE_TEST_CHILD_EXIT", L"5");
  auto child = platform::start_process({VORLANE_TEST_CHILD_PATH});
  EXPECT_NE(child.pid(), 4242);
  const auto status = exit_of(child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->number, 5);
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(seen_.polls, 0);
}

TEST_F(ChildTrackerSeam, FollowsAHandlelessStartOnlyThroughTheTracker) {
  if (!under_wine()) GTEST_SKIP() << "only Wine starts a program without a process handle";
  const std::vector<std::string> argv = {"Z:\\bin\\true", "an argument"};
  auto tracked = platform::start_process(argv);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], argv);
  EXPECT_EQ(tracked.pid(), 4242);
  EXPECT_FALSE(tracked.poll());
  tracked.stop();
  ASSERT_TRUE(tracked.poll());
  EXPECT_FALSE(tracked.poll()->known);
  tracked.kill();  // seen to exit: the tracker's child is not asked again
  EXPECT_EQ(seen_.kills, 1);

  platform::set_child_tracker(nullptr);
  auto untracked = platform::start_process(argv);
  EXPECT_EQ(untracked.pid(), 0);
  EXPECT_FALSE(untracked.poll());
  untracked.kill();
  EXPECT_FALSE(untracked.poll());
  EXPECT_EQ(asked_.size(), 1u);
}

TEST(WindowsArgumentQuoting, TheSystemSplitsTheCommandLineIntoTheSameArguments) {
  const std::vector<std::string> argv = {
      "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
      "--user-data-dir=C:\\Users\\Zoë Ng\\.vorlane\\chrome-profiles\\amazon-rufus-9222\\",
      "", "a b", "\"", "x\\\\\"y\\", "tab\there", "中文", "\\\\server\\share\\"};
  int count = 0;
  LPWSTR* parsed = ::CommandLineToArgvW(wide_from_utf8(platform::windows_command_line(argv)).c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < count; ++i) back.push_back(utf8_from_wide(parsed[i]));
  ::LocalFree(parsed);
  EXPECT_EQ(back, argv);
}

}  // namespace

namespace {

bool in_job(int pid, HANDLE job) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  BOOL result = FALSE;
  ::IsProcessInJob(process, job, &result);
  ::CloseHandle(process);
  return result;
}

// A job the tool runs in (a terminal, a task scheduler, a CI runner) that ends
// its processes when it closes must not take the browser along where it lets
// programs leave; where it does not, the start still succeeds. Wine's jobs are
// not Windows' own.
TEST(WindowsOnlyChildProcessJobs, LeavesTheToolsJobWhereAllowedAndStartsAnyway) {
  const fs::path dir = fs::temp_directory_path() / fs::path(L"vorlane-job-" + std::to_wstring(::GetCurrentProcessId()));
  fs::create_directories(dir);
  ScopedEnv child(L"VORLANE_PROCESS_CHILD", (dir / L"report").wstring());
  ScopedEnv sleep(L"VORLANE_PROCESS_CHILD_SLEEP", L"1");
  struct Case {
    DWORD limits;
    bool child_in_job;
  };
  // Jobs nest: the second is inside the first, and this program stays in both.
  for (const auto& c : {Case{JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK, false},
                        Case{JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, true}}) {
    const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = c.limits;
    ASSERT_TRUE(::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
    ASSERT_TRUE(::AssignProcessToJobObject(job, ::GetCurrentProcess())) << ::GetLastError();
    auto started = platform::start_process({utf8_from_wide(self_path())});
    EXPECT_EQ(in_job(started.pid(), job), c.child_in_job) << "limits " << c.limits;
    started.kill();
    EXPECT_TRUE(exit_of(started));
  }
  fs::remove_all(dir);
}

}  // namespace
