#pragma once
// Runs the built `vorlane` binary (or any program) for end-to-end tests: its
// exit code and both output streams, a program that overstays killed by PID.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_browser.hpp"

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
// Starts `argv` (argv[0] a path) with `env` added to this process's environment
// (replacing variables of the same name), standard input empty, both output
// streams piped; `own_group`: in a process group of its own (POSIX).
Started start_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                      bool own_group = false);

// Reads both streams to their end and waits for the program; one still running
// after `limit` is killed (by PID) and the test fails.
Run finish_program(const Started& started, std::chrono::milliseconds limit = std::chrono::hours(1));

inline Run run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  return finish_program(start_program(argv, env));
}

inline Run vorlane(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  args.insert(args.begin(), VORLANE_CLI_PATH);
  return run_program(args, env);
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The tabs ("page" targets) the browser on 127.0.0.1:port lists; 0 when it does not answer.
inline std::size_t page_count(int port) {
  const auto answer = local_http_get(port, "/json/list");
  if (!answer) return 0;
  std::size_t pages = 0;
  for (const auto& target : nlohmann::json::parse(answer->body))
    if (target.value("type", "") == "page") ++pages;
  return pages;
}

}  // namespace vorlane_test
