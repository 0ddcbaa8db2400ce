#pragma once
// The `vorlane` command line: parses the arguments, calls one service
// operation, prints its result and maps failures to exit codes.

#include <iosfwd>
#include <string>

namespace vorlane::cli {

// Runs one command line. Results go to `out`, messages to `err`.
int run(int argc, const char* const* argv, const std::string& version, std::ostream& out, std::ostream& err);

}  // namespace vorlane::cli
