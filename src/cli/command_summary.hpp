#pragma once
// The commands and long options of the command line, read from its own
// definition, for the documentation to be checked against.

#include <string>
#include <vector>

namespace vorlane::cli {

// A command a user can type, by its words after `vorlane`, with its long options.
struct CommandSummary {
  std::string path;                  // e.g. "amazon-rufus capture"
  std::vector<std::string> options;  // e.g. "--cdp-url", in the order they are defined
};

// Every command the definition shows, hidden ones (in no help group) left out;
// the help and version flags, which every command line has, are not listed.
std::vector<CommandSummary> visible_commands();

}  // namespace vorlane::cli
