// The ways a person stops a run from a shell: a signal ignored by nohup or a
// background job, a signal during the launch or the output write, an --output
// FIFO whose reader never reads or goes away.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_e2e.hpp"
#include "platform/unique_fd.hpp"
#include "support/cli_run.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli_e2e::CliEndToEnd;
using platform::UniqueFd;
using vorlane_test::finish_program;
using vorlane_test::start_program;

// The signals a process blocks, from /proc: the command line blocks the ones
// it waits for before it starts any work.
std::uint64_t blocked_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

bool wait_until_blocked(pid_t pid, int signal, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  while (std::chrono::steady_clock::now() < until) {
    if (blocked_signals(pid) & bit) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// nohup ignores SIGHUP, a shell's background job SIGINT: the run goes on past
// them, and a signal that was not ignored still ends it.
TEST(StoppingARun, SignalsIgnoredAtStartStayIgnored) {
  vorlane_test::TempHome home;
  const vorlane_test::ReservedPort nothing_listens;
  struct Case {
    const char* name;
    const char* ignored;                 // for the shell's trap
    std::vector<int> sent_and_ignored;
    int ends_it;
    const char* ends_it_name;
  };
  const Case cases[] = {
      {"nohup", "HUP", {SIGHUP}, SIGINT, "SIGINT"},
      {"background job", "INT", {SIGINT}, SIGTERM, "SIGTERM"},
      {"both", "HUP INT", {SIGHUP, SIGINT}, SIGTERM, "SIGTERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing answers: the command waits out its 10 s endpoint window.
    const std::string command = std::string("trap '' ") + c.ignored + "; exec " + shell_quoted(VORLANE_CLI_PATH) +
                                " amazon-rufus capture US B0STOPIGN1 --no-launch --timeout 10 --cdp-url " +
                                nothing_listens.http_url();
    const auto started = start_program({"/bin/sh", "-c", command});
    ASSERT_TRUE(wait_until_blocked(started.pid, c.ends_it, 5s));
    for (const int signal : c.sent_and_ignored) ASSERT_EQ(::kill(started.pid, signal), 0);
    ASSERT_EQ(::kill(started.pid, c.ends_it), 0);
    const auto run = finish_program(started, 30s);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 128 + c.ends_it) << run.err;
    EXPECT_EQ(run.err, std::string("已中断（收到 ") + c.ends_it_name + "）\n");
  }
}

// A browser that this run launched and then left before its cleanup rule held
// (interrupted, or too late to answer) keeps running, for the person may be
// logging in to it; the run says which it is and that the next command takes
// it. One that died on the way is not mentioned.
TEST(StoppingARun, ABrowserLeftRunningDuringTheLaunchIsNamed) {
  vorlane_test::TempHome home;
  const auto wrapper = vorlane_test::chromium_wrapper_path().string();
  struct Case {
    const char* name;
    const char* before_browser;  // what the stand-in does before it becomes the browser
    std::string timeout;
    int signal;  // Ctrl-C to the run's group once the stand-in has started; 0: none
    int exit_code;
    bool stays;
  };
  const Case cases[] = {
      {"Ctrl-C while the browser comes up", "sleep 2", "20", SIGINT, 130, true},
      {"a browser that answers after the wait", "sleep 4", "2", 0, 3, true},
      {"a browser that dies on the way up", "exit 0", "20", 0, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorlane_test::LaunchedBrowserWatch launched;
    const int port = vorlane_test::free_port();
    const std::string cdp = "http://127.0.0.1:" + std::to_string(port);
    const auto stand_in = home.path() / "late-browser";
    {
      std::ofstream script(stand_in);
      script << "#!/bin/sh\necho $$ >>\"$VORLANE_WRAPPER_PID_FILE\"\n" << c.before_browser << "\nexec "
             << shell_quoted(wrapper) << " \"$@\"\n";
    }
    fs::permissions(stand_in, fs::perms::owner_all);
    const auto started = start_program({VORLANE_CLI_PATH, "amazon-rufus", "capture", "US", "B0STOPLATE", "--new-chrome",
                                        "--cdp-url", cdp, "--chrome-path", stand_in.string(), "--timeout", c.timeout},
                                       {}, /*own_group=*/true);
    if (c.signal != 0) {
      ASSERT_TRUE(wait_until([&] { return !launched.pids().empty(); }, 10s));
      ASSERT_EQ(::kill(-started.pid, c.signal), 0);
    }
    const auto run = finish_program(started, 30s);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    ASSERT_FALSE(launched.pids().empty());
    const std::string notice = "本次启动的浏览器（进程 " + std::to_string(launched.pids().front()) +
                               "）仍在运行，CDP 端点 " + cdp + "；下一条命令会连接到它。\n";
    if (c.stays) {
      const std::string first = c.signal != 0 ? "已中断（收到 SIGINT）\n" : "Chrome CDP 端点不可用: " + cdp + "\n";
      EXPECT_EQ(run.err.rfind(first, 0), 0u) << run.err;
      EXPECT_NE(run.err.find(notice), std::string::npos) << run.err;
      // Up and answering where the next command looks.
      EXPECT_TRUE(vorlane_test::wait_for_cdp_port(port, 20s));
      EXPECT_TRUE(launched.any_alive());
    } else {
      EXPECT_EQ(run.err.find("仍在运行"), std::string::npos) << run.err;
    }
    launched.kill_all();
    launched.wait_all_exited(15s);
  }
}

// Bytes waiting in a pipe, and whether it is full: the writer then blocks.
int pipe_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}
bool pipe_full(int fd) { return pipe_bytes(fd) >= ::fcntl(fd, F_GETPIPE_SZ); }

std::string drain(int fd) {
  std::string all;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n > 0) all.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR && errno != EAGAIN) break;
    else std::this_thread::sleep_for(1ms);
  }
  return all;
}

// The storage state of a page that stores 200 KB: far more than a pipe holds.
std::string big_state_page(const std::string& origin) { return origin + "/cookies?ls_repeat=big:200000"; }

// A reader that opened the FIFO and reads nothing: a signal still ends the
// run at once, as it does anywhere else. A reader that goes away makes the
// write fail, said in words, instead of a silent end by SIGPIPE.
TEST_F(CliEndToEnd, AnOutputFifoNobodyReadsHoldsTheRunOnlyUntilASignalOrTheReaderLeaves) {
  vorlane_test::TempHome home;
  const auto fifo = home.path() / "state.fifo";
  struct Case {
    const char* name;
    int signal;  // 0: the reader closes its end instead
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, 143, "已中断（收到 SIGTERM）\n"},
      {"SIGHUP", SIGHUP, 129, "已中断（收到 SIGHUP）\n"},
      {"SIGINT", SIGINT, 130, "已中断（收到 SIGINT）\n"},
      {"the reader leaves", 0, 1, "--output 的读取方已关闭，结果没有完整写入：" + fifo.string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0);
    const auto started = start_program({VORLANE_CLI_PATH, "amazon-rufus", "storage-state", "US", "--cdp-url", cdp_url(),
                                        "--marketplace-url", big_state_page(origin()), "--timeout", "20", "--output",
                                        fifo.string()});
    ASSERT_TRUE(wait_until([&] { return pipe_full(reader.get()); }, 30s)) << pipe_bytes(reader.get());
    const auto stopped = std::chrono::steady_clock::now();
    if (c.signal != 0) {
      ASSERT_EQ(::kill(started.pid, c.signal), 0);
    } else {
      reader = UniqueFd();
    }
    const auto run = finish_program(started, 15s);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.err, c.err);
    reader = UniqueFd();
    fs::remove(fifo);
  }
}

// SIGINT once the file is whole and renamed into place: the result was
// delivered, and that is all the run says. The run is held right there by a
// standard error that is full, until the signal has been taken.
TEST_F(CliEndToEnd, ASignalAfterTheOutputFileIsInPlaceLeavesItDelivered) {
  vorlane_test::TempHome home;
  const auto file = home.path() / "state.json";
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);
  const std::string filler(static_cast<std::size_t>(::fcntl(err_write.get(), F_GETPIPE_SZ)), '.');
  ASSERT_EQ(::write(err_write.get(), filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  ASSERT_EQ(::fcntl(err_write.get(), F_SETFL, 0), 0);  // the program's writes block on it

  std::vector<std::string> args{VORLANE_CLI_PATH, "amazon-rufus", "storage-state", "US", "--cdp-url", cdp_url(),
                                "--marketplace-url", origin() + "/cookies", "--timeout", "20", "--output",
                                file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  err_write = UniqueFd();

  const bool in_place = wait_until([&] { return fs::exists(file); }, 30s);
  if (in_place) {
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    // Taken by the program's signal thread: no longer pending.
    EXPECT_TRUE(wait_until(
        [&] {
          std::ifstream status("/proc/" + std::to_string(pid) + "/status");
          for (std::string line; std::getline(status, line);) {
            if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & (1u << (SIGINT - 1))) == 0;
          }
          return true;
        },
        5s));
  }
  ASSERT_EQ(::fcntl(err_read.get(), F_SETFL, 0), 0);
  const std::string err = drain(err_read.get()).substr(filler.size());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(in_place) << err;
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_EQ(err, "已写入存储状态：" + file.string() + "\n");
  EXPECT_FALSE(nlohmann::json::parse(vorlane_test::slurp(file)).at("cookies").empty());
}

}  // namespace
