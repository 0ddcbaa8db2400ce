#pragma once
// Shell completion scripts written from the command line's own definition, so
// they offer exactly the commands, options and values it parses.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vorlane::cli {

// What a shell offers for the value of an option or positional, where the
// definition alone does not say: a fixed set of words, or file names.
struct ValueCompletions {
  std::map<const CLI::Option*, std::vector<std::string>> words;
  std::set<const CLI::Option*> paths;
};

// The shells a script can be written for.
inline constexpr std::string_view kCompletionShells[] = {"bash", "zsh"};

// The completion script of `app` for `shell` (one of kCompletionShells).
// Hidden commands (those in no help group) are left out.
std::string completion_script(const CLI::App& app, const ValueCompletions& values, std::string_view shell);

}  // namespace vorlane::cli
