#pragma once
// The `vorlane` command line: parses the arguments, calls one service
// operation, prints its result and maps failures to exit codes.

#include <functional>
#include <iosfwd>
#include <string>

#include "cli/completion.hpp"

namespace vorlane::cli {

// Runs one command line. Results go to `out`, messages to `err`.
int run(int argc, const char* const* argv, const std::string& version, std::ostream& out, std::ostream& err);

// Hands the definition `run` parses with, unparsed, to `visit`: for what is
// written from it and checked against it.
void visit_definition(const std::function<void(const CLI::App&, const ValueCompletions&)>& visit);

}  // namespace vorlane::cli
