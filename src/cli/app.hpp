#pragma once
// The `vorlane` command line: parses the arguments, calls one service
// operation, prints its result and maps failures to exit codes.

#include <iosfwd>
#include <string>
#include <vector>

namespace vorlane::cli {

// Runs one command line. Results go to `out`, messages to `err`.
int run(int argc, const char* const* argv, const std::string& version, std::ostream& out, std::ostream& err);

// A command a user can type, by its words after `vorlane`, with its long options.
struct CommandSummary {
  std::string path;                  // e.g. "amazon-rufus capture"
  std::vector<std::string> options;  // e.g. "--cdp-url", in the order they are defined
};

// The commands and options `run` defines, hidden ones and the help and version
// flags left out: what the documentation has to name.
std::vector<CommandSummary> visible_commands();

}  // namespace vorlane::cli
