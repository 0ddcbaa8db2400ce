#pragma once
// The bodies of the commands: each calls one service operation with the
// checked arguments, and writes its result and what it did. The arguments
// keep the endpoint read from them (CommandArgs::endpoint).

#include <exception>
#include <iosfwd>
#include <string>

#include "cli/arguments.hpp"

namespace vorlane::cli {

int run_init(CommandArgs& args, std::ostream& err);
int run_storage_state(CommandArgs& args, std::ostream& out, std::ostream& err);
int run_watch(CommandArgs& args, std::ostream& out, std::ostream& err);
// One ASIN or several (given, or listed in --asins-file, read from `in` for "-").
int run_capture(CommandArgs& args, std::istream& in, std::ostream& out, std::ostream& err);
int run_clear_profile(CommandArgs& args, std::ostream& out, std::ostream& err);
// Reads only; the diagnosis is the result, on standard output, and its exit code the command's.
int run_doctor(CommandArgs& args, std::ostream& out);

// What to run next after a browser-driving command failed, for the same
// marketplace and endpoint; empty when no command of ours would help.
std::string next_steps(Command command, const CommandArgs& args, const std::exception_ptr& error);

}  // namespace vorlane::cli
