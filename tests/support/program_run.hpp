#pragma once
// Runs a program for end-to-end tests: its exit code and both output streams,
// a program that overstays killed by PID (cli_run.hpp adds the built CLI).

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vorlane_test {

struct Run {
  int exit_code = -1;  // 128 + the signal when a signal ended it
  int signal = 0;      // the signal that ended it, if one did
  std::string out;
  std::string err;
};

struct Started {
  pid_t pid = -1;
  int out_fd = -1;  // POSIX: the pipes' read ends; Windows: C runtime descriptors of them
  int err_fd = -1;
};

// Starts a program with argv and the current environment, changed by `env`
// (a value replaces or adds the variable), its output streams on pipes. With
// `own_group` it leads a process group of its own, as a shell runs a job.
// Standard input is empty. (On Windows `own_group` changes nothing.)
Started start_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                      bool own_group = false);

// Reads both streams to their end and waits for the program; one still running
// after `limit` is killed (by PID) and the test fails.
Run finish_program(const Started& started, std::chrono::milliseconds limit = std::chrono::hours(1));

}  // namespace vorlane_test
