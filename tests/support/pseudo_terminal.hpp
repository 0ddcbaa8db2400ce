#pragma once
// A pseudo-terminal pair (POSIX), for what a program shows only on a terminal.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlane_test {

struct PseudoTerminal {
  int master = -1;  // what the terminal shows is read here
  int slave = -1;   // the program's side

  PseudoTerminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
  }
  ~PseudoTerminal() {
    close_slave();
    if (master >= 0) ::close(master);
  }
  void close_slave() {
    if (slave >= 0) ::close(slave);
    slave = -1;
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
};

// What a program writes to standard error when that is a terminal (a
// pseudo-terminal here), its standard input and output on /dev/null.
inline std::string standard_error_on_a_terminal(std::vector<std::string> argv) {
  PseudoTerminal pty;
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(pty.slave, 2);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  pty.close_slave();
  std::string shown;
  for (;;) {
    pollfd p{pty.master, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    char buffer[1024];
    const auto n = ::read(pty.master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return shown;
}

}  // namespace vorlane_test
