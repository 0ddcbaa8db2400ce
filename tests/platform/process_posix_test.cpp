#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;

std::string wait_for_file(const fs::path& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(path)) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      const std::string s = text.str();
      if (s.find("done\n") != std::string::npos) return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

class ChildProcess : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorlane-proc-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Polls without blocking until the child has exited, for up to 10 s.
std::optional<platform::ExitStatus> exit_of(platform::ChildProcess& child) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (auto status = child.poll()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST_F(ChildProcess, RunsAsOurChildWithOutputDiscardedAndNoLeakedDescriptors) {
  // A descriptor of ours without close-on-exec must not reach the program.
  // A high number, clear of what the shell itself opens.
  const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int leaked = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  const fs::path report = dir_ / "report";
  // Read before the report's own redirection changes the shell's descriptors.
  const std::string script =
      "echo to-stdout; echo to-stderr >&2; "
      "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2); "
      "l=$(test -e /proc/$$/fd/" + std::to_string(leaked) + " && echo leaked || echo closed); "
      "printf '%s\\n' \"$o\" \"$e\" \"$l\" \"$PPID\" done > '" + report.string() + "'";
  auto child = platform::start_process({"/bin/sh", "-c", script});
  ::close(leaked);

  const std::string text = wait_for_file(report);
  ASSERT_FALSE(text.empty()) << "the program did not run";
  std::istringstream lines(text);
  std::string out, err, fd_state, parent;
  std::getline(lines, out);
  std::getline(lines, err);
  std::getline(lines, fd_state);
  std::getline(lines, parent);
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  EXPECT_EQ(fd_state, "closed");
  EXPECT_EQ(parent, std::to_string(::getpid()));
  const auto status = exit_of(child);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->number, 0);
}

// The terminal's Ctrl-C goes to its foreground process group, and a hang-up
// to its session: neither may reach the program, which reads nothing of ours.
TEST_F(ChildProcess, RunsInASessionOfItsOwnWithInputFromTheNullDevice) {
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const int saved_stdin = ::dup(STDIN_FILENO);
  ::dup2(input[0], STDIN_FILENO);  // an input that is not the null device already
  const fs::path report = dir_ / "report";
  auto child = platform::start_process(
      {"/bin/sh", "-c",
       "i=$(readlink /proc/$$/fd/0); s=$(cut -d' ' -f6 /proc/$$/stat); g=$(cut -d' ' -f5 /proc/$$/stat); "
       "printf '%s\\n' \"$i\" \"$s\" \"$g\" \"$$\" done > '" + report.string() + "'"});
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  ::close(input[0]);
  ::close(input[1]);

  const std::string text = wait_for_file(report);
  ASSERT_FALSE(text.empty()) << "the program did not run";
  std::istringstream lines(text);
  std::string in, session, group, pid;
  std::getline(lines, in);
  std::getline(lines, session);
  std::getline(lines, group);
  std::getline(lines, pid);
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(session, pid) << "the program leads a session of its own";
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, std::to_string(::getpgrp()));
}

TEST_F(ChildProcess, TellsHowItEnded) {
  struct Case {
    const char* script;
    bool signaled;
    int number;
  };
  const Case cases[] = {{"exit 3", false, 3}, {"kill -9 $$", true, 9}};
  for (const auto& c : cases) {
    auto child = platform::start_process({"/bin/sh", "-c", c.script});
    const auto status = exit_of(child);
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(status->signaled, c.signaled) << c.script;
    EXPECT_EQ(status->number, c.number) << c.script;
    EXPECT_TRUE(status->known);
  }

  auto running = platform::start_process({"sleep", "30"});
  EXPECT_FALSE(running.poll());
  running.stop();
  const auto status = exit_of(running);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signaled);
  EXPECT_EQ(status->number, SIGTERM);
  running.kill();  // reaped: nothing is sent to a PID that may be someone else's now
  EXPECT_EQ(running.poll()->number, SIGTERM);
}

// A handle let go while the program runs: the program goes on, and once it
// exits it is reaped, never a zombie of ours.
TEST_F(ChildProcess, ALetGoChildRunsOnAndIsReapedWhenItExits) {
  const fs::path marker = dir_ / "marker";
  int pid = -1;
  {
    auto child = platform::start_process({"/bin/sh", "-c", "sleep 0.3; echo done > '" + marker.string() + "'"});
    pid = child.pid();
  }
  EXPECT_FALSE(wait_for_file(marker).empty()) << "stopped with its handle";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // kill(pid, 0) succeeds for a zombie too: only a reaped child is gone.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(pid, 0), 0) << "left as a zombie";
}

TEST_F(ChildProcess, FindsABareNameOnThePath) {
  const fs::path marker = dir_ / "marker";
  auto child = platform::start_process({"sh", "-c", "echo done > '" + marker.string() + "'"});
  EXPECT_FALSE(wait_for_file(marker).empty());
}

TEST_F(ChildProcess, ReportsWhatCannotBeExecuted) {
  const fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string program;
    std::errc expected;
  };
  const Case cases[] = {
      {(dir_ / "missing").string(), std::errc::no_such_file_or_directory},
      {dir_.string(), std::errc::permission_denied},
      {plain.string(), std::errc::permission_denied},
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
  // The child that failed to execute is reaped already.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

}  // namespace
