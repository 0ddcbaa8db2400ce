#include "cli/completion.hpp"

#include <stdexcept>

#include <CLI/CLI.hpp>

namespace vorlane::cli {
namespace {

// One command of the tree: its path below the program ("amazon-rufus capture")
// and what may follow it.
struct Command {
  std::string path;
  std::vector<std::string> subcommands;
  std::vector<std::string> options;        // every option name, flags included
  std::vector<std::string> value_options;  // the names that take a value
  // Keys "NAME" of a value option or "#N" of the N-th positional, with what it offers.
  std::vector<std::pair<std::string, std::vector<std::string>>> words;
  std::vector<std::string> paths;
};

bool hidden(const CLI::App& app) { return app.get_group().empty(); }

void walk(const CLI::App& app, const std::string& path, const ValueCompletions& values, std::vector<Command>& out) {
  Command command;
  command.path = path;
  int positional = 0;
  for (const CLI::Option* option : app.get_options()) {
    std::vector<std::string> keys;
    if (option->nonpositional()) {
      for (const auto& name : option->get_snames()) keys.push_back("-" + name);
      for (const auto& name : option->get_lnames()) keys.push_back("--" + name);
      command.options.insert(command.options.end(), keys.begin(), keys.end());
      if (option->get_items_expected_max() == 0) continue;  // a flag
      command.value_options.insert(command.value_options.end(), keys.begin(), keys.end());
    } else {
      keys.push_back("#" + std::to_string(positional++));
    }
    const auto words = values.words.find(option);
    const bool path_value = values.paths.contains(option);
    for (const auto& key : keys) {
      if (words != values.words.end()) command.words.emplace_back(key, words->second);
      if (path_value) command.paths.push_back(key);
    }
  }
  const auto subcommands = app.get_subcommands([](const CLI::App* sub) { return !hidden(*sub); });
  for (const CLI::App* sub : subcommands) command.subcommands.push_back(sub->get_name());
  out.push_back(std::move(command));
  for (const CLI::App* sub : subcommands) {
    walk(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), values, out);
  }
}

// Single-quoted for both shells.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string array(const std::vector<std::string>& words) {
  std::string out = "(";
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + quoted(words[i]);
  return out + ")";
}

// The data and the reading of the typed words, in the syntax bash and zsh share.
std::string common_part(const std::vector<Command>& commands) {
  std::string out =
      "# What follows a command: vl_subcommands, vl_options (all names) and\n"
      "# vl_value_options (the names that take a value).\n"
      "_vorlane_command() {\n"
      "  case $1 in\n";
  for (const auto& c : commands) {
    out += "    " + quoted(c.path) + ") vl_subcommands=" + array(c.subcommands) + "; vl_options=" + array(c.options) +
           "; vl_value_options=" + array(c.value_options) + " ;;\n";
  }
  out +=
      "    *) vl_subcommands=(); vl_options=(); vl_value_options=() ;;\n"
      "  esac\n"
      "}\n"
      "\n"
      "# What a value offers, for \"COMMAND|OPTION\" or \"COMMAND|#N\" (N-th positional):\n"
      "# the words in vl_values, or file names when vl_files is set.\n"
      "_vorlane_values() {\n"
      "  vl_values=(); vl_files=\n"
      "  case \"$1|$2\" in\n";
  for (const auto& c : commands) {
    for (const auto& [key, words] : c.words) {
      out += "    " + quoted(c.path + "|" + key) + ") vl_values=" + array(words) + " ;;\n";
    }
    for (const auto& key : c.paths) out += "    " + quoted(c.path + "|" + key) + ") vl_files=1 ;;\n";
  }
  out +=
      "  esac\n"
      "}\n"
      "\n"
      "_vorlane_in() {\n"
      "  local word=$1 each\n"
      "  shift\n"
      "  for each in \"$@\"; do [[ $each == \"$word\" ]] && return 0; done\n"
      "  return 1\n"
      "}\n"
      "\n"
      "# Reads the words typed after the program name and before the one being\n"
      "# completed: the command they name (vl_command), how many positionals it was\n"
      "# given (vl_index), and the option still waiting for its value (vl_pending).\n"
      "_vorlane_parse() {\n"
      "  local word\n"
      "  vl_command= vl_index=0 vl_pending=\n"
      "  _vorlane_command ''\n"
      "  for word in \"$@\"; do\n"
      "    if [[ -n $vl_pending ]]; then vl_pending=; continue; fi\n"
      "    case $word in\n"
      "      -*=*) continue ;;\n"
      "      -*) _vorlane_in \"$word\" \"${vl_value_options[@]}\" && vl_pending=$word; continue ;;\n"
      "    esac\n"
      "    if _vorlane_in \"$word\" \"${vl_subcommands[@]}\"; then\n"
      "      vl_command=${vl_command:+$vl_command }$word vl_index=0\n"
      "      _vorlane_command \"$vl_command\"\n"
      "    else\n"
      "      vl_index=$((vl_index + 1))\n"
      "    fi\n"
      "  done\n"
      "}\n";
  return out;
}

constexpr std::string_view kBashMain = R"(
# The line split into words as the shell will read them (quotes and
# backslashes taken away) into vl_words; vl_ended is set when the line ends
# between words. COMP_WORDS would not do: bash splits it at "=" and ":" (a
# --cdp-url value would count as several words) and keeps the quotes.
_vorlane_split() {
  local line=$1 i c word= quote= in_word=
  vl_words=() vl_ended=
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ $quote == "'" ]]; then
      if [[ $c == "'" ]]; then quote=; else word+=$c; fi
    elif [[ $quote == '"' ]]; then
      if [[ $c == '"' ]]; then
        quote=
      elif [[ $c == '\' && ${line:i+1:1} == [\"\\\$\`] ]]; then
        word+=${line:i+1:1}
        ((i++))
      else
        word+=$c
      fi
    elif [[ $c == "'" || $c == '"' ]]; then
      quote=$c in_word=1
    elif [[ $c == '\' ]]; then
      word+=${line:i+1:1} in_word=1
      ((i++))
    elif [[ $c == [[:space:]] ]]; then
      [[ -n $in_word ]] && vl_words+=("$word")
      word= in_word=
    else
      word+=$c in_word=1
    fi
  done
  if [[ -n $in_word ]]; then vl_words+=("$word"); else vl_ended=1; fi
}

_vorlane() {
  local cur= target= prefix= word
  local vl_command vl_index vl_pending vl_files vl_ended
  local -a typed vl_words vl_subcommands vl_options vl_value_options vl_values
  _vorlane_split "${COMP_LINE:0:COMP_POINT}"
  typed=("${vl_words[@]}")
  COMPREPLY=()
  if [[ -z $vl_ended ]]; then
    ((${#typed[@]} > 1)) || return 0
    cur=${typed[-1]}
    unset 'typed[-1]'
  fi
  _vorlane_parse "${typed[@]:1}"
  if [[ -n $vl_pending ]]; then
    target=$vl_pending
  elif [[ $cur == -*=* ]]; then
    # "--output=VALUE": the value of that option. Bash completes only what
    # follows the "=" when "=" breaks words (its default); else the whole word.
    target=${cur%%=*}
    _vorlane_in "$target" "${vl_value_options[@]}" || return 0
    [[ $COMP_WORDBREAKS == *=* ]] || prefix=$target=
    cur=${cur#*=}
    vl_pending=$target
  elif [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "${vl_options[*]}" -- "$cur")
    return 0
  else
    target="#$vl_index"
  fi
  _vorlane_values "$vl_command" "$target"
  if [[ -n $vl_files ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  else
    [[ -n $vl_pending ]] || vl_values+=("${vl_subcommands[@]}")
    for word in "${vl_values[@]}"; do
      [[ ${word,,} == "${cur,,}"* ]] && COMPREPLY+=("$word")
    done
  fi
  [[ -z $prefix ]] || COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
  return 0
}

complete -F _vorlane vorlane
)";

constexpr std::string_view kZshMain = R"(
_vorlane() {
  local cur=${words[CURRENT]} target
  local vl_command vl_index vl_pending vl_files
  local -a vl_subcommands vl_options vl_value_options vl_values
  _vorlane_parse "${(@)words[2,CURRENT-1]}"
  if [[ -n $vl_pending ]]; then
    target=$vl_pending
  elif [[ $cur == -* ]]; then
    [[ $cur == *=* ]] && return 1
    compadd -- "${vl_options[@]}"
    return
  else
    target="#$vl_index"
  fi
  _vorlane_values "$vl_command" "$target"
  if [[ -n $vl_files ]]; then
    _files
    return
  fi
  [[ -n $vl_pending ]] || vl_values+=("${vl_subcommands[@]}")
  compadd -M 'm:{a-z}={A-Z}' -- "${vl_values[@]}"
}

_vorlane "$@"
)";

}  // namespace

std::string completion_script(const CLI::App& app, const ValueCompletions& values, std::string_view shell) {
  std::vector<Command> commands;
  walk(app, "", values, commands);
  const std::string origin = " completion for " + app.get_name() + ", written by `" + app.get_name() +
                             " completion " + std::string(shell) + "` from its own command line.\n";
  if (shell == "bash") return "# bash" + origin + "\n" + common_part(commands) + std::string(kBashMain);
  if (shell == "zsh") return "#compdef " + app.get_name() + "\n# zsh" + origin + "\n" + common_part(commands) + std::string(kZshMain);
  throw std::invalid_argument("unknown shell: " + std::string(shell));
}

}  // namespace vorlane::cli
