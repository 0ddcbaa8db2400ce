#pragma once
// The command line's definition: its commands and options, bound to the
// values they parse into, with the help and the usage messages written from it.

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/arguments.hpp"
#include "cli/completion.hpp"
#include "cli/failure.hpp"

namespace vorlane::cli {

// The command line's definition, bound to the values its options parse into.
struct Definition {
  CLI::App app{"vorlane：从已登录 Amazon 的 Chrome/Edge 中取得存储状态和首个 Rufus 流式请求。", "vorlane"};
  ValueCompletions completions;
  Command chosen = Command::none;
  CommandArgs init_args;
  CommandArgs watch_args;
  CommandArgs capture_args;
  CommandArgs storage_args;
  CommandArgs clear_args;
  CommandArgs doctor_args;
  std::string shell;
  std::string help_command, help_subcommand;

  explicit Definition(const std::string& version);
  Definition(const Definition&) = delete;
  Definition& operator=(const Definition&) = delete;
};

// The arguments of the command chosen (those of doctor when none was).
const CommandArgs& chosen_args(const Definition& definition);

// The message of a command line the parser refused, ending with where help is.
std::string usage_message(const CLI::ParseError& e);

// The command group or command the words of the command line lead to, read
// before the parser, which would take an unknown command for a stray argument.
// Throws UsageError for a word that names no command where one is due.
const CLI::App& command_reached(const CLI::App& app, int argc, const char* const* argv);

// The help `vorlane help [COMMAND [SUBCOMMAND]]` asks for; a command one level
// down may be named alone.
std::string requested_help(const CLI::App& app, const std::vector<std::string>& words);

// The command's own help, as its --help shows it.
std::string help_of(const CLI::App& app);

}  // namespace vorlane::cli
