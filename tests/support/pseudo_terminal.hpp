#pragma once
// A pseudo-terminal pair (POSIX), for what a program shows only on a terminal.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace vorlane_test
