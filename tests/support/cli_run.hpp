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

#include "support/program_run.hpp"
#include "support/test_browser.hpp"

namespace vorlane_test {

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
