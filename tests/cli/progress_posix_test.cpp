// The countdown on a real terminal: a pseudo-terminal pair.
#include "cli/progress.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/pseudo_terminal.hpp"

namespace vorlane::cli {
namespace {

std::string drain(int fd) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) break;
    char buffer[1024];
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(Countdown, OnATerminalCountsDownAndClearsItsLine) {
  vorlane_test::PseudoTerminal pty;
  FILE* terminal = ::fdopen(pty.slave, "w");
  ASSERT_NE(terminal, nullptr);
  pty.slave = -1;  // the stream owns it now
  std::string shown;
  {
    Countdown countdown("等待", 5, terminal);
    // Until the second tick is on the terminal (a tick a second; bounded, not timed).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shown.find("剩余 4 秒") == std::string::npos && std::chrono::steady_clock::now() < until)
      shown += drain(pty.master);
  }
  shown += drain(pty.master);
  EXPECT_NE(shown.find("\r等待，剩余 5 秒\033[K"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\r等待，剩余 4 秒\033[K"), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");
  std::fclose(terminal);
}

}  // namespace
}  // namespace vorlane::cli
