// The ways a person stops a run from a shell: a signal ignored by nohup or a
// background job, a signal during the launch or the output write, an --output
// FIFO whose reader never reads or goes away.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_run.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"

namespace {

using namespace std::chrono_literals;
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

}  // namespace
