// Each command's help, read from the definition the command line parses with.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.hpp"

namespace vorlane::cli {
namespace {

std::string path_of(const CLI::App& app) {
  std::string path = app.get_name();
  for (const CLI::App* parent = app.get_parent(); parent != nullptr; parent = parent->get_parent()) {
    path = parent->get_name() + " " + path;
  }
  return path;
}

// The option names an example may use after `command`: its own and, for a
// group, none.
std::set<std::string> option_names(const CLI::App& command) {
  std::set<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const auto& name : option->get_lnames()) names.insert("--" + name);
    for (const auto& name : option->get_snames()) names.insert("-" + name);
  }
  return names;
}

const CLI::App* find_path(const CLI::App& root, const std::vector<std::string>& words, std::size_t& used) {
  const CLI::App* at = &root;
  used = 1;  // "vorlane"
  while (used < words.size()) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : at->get_subcommands({})) {
      if (sub->get_name() == words[used]) next = sub;
    }
    if (next == nullptr) break;
    at = next;
    ++used;
  }
  return at;
}

void check(const CLI::App& root, const CLI::App& command) {
  const std::string path = path_of(command);
  SCOPED_TRACE(path);
  const std::string footer = command.get_footer();
  const auto examples_at = footer.find("示例：\n");
  ASSERT_NE(examples_at, std::string::npos) << footer;
  std::istringstream lines(footer.substr(examples_at + std::string("示例：\n").size()));
  int examples = 0;
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    ++examples;
    ASSERT_EQ(line.rfind("  vorlane ", 0), 0u) << line;
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    std::size_t used = 0;
    const CLI::App* named = find_path(root, words, used);
    // An example shows the command itself, or for a group one of the commands it holds.
    EXPECT_TRUE(path_of(*named).starts_with(path)) << line;
    EXPECT_TRUE(named->get_subcommands({}).empty()) << "names no command: " << line;
    const auto names = option_names(*named);
    for (std::size_t i = used; i < words.size(); ++i) {
      if (words[i].starts_with("-") && words[i] != "-") EXPECT_TRUE(names.contains(words[i])) << words[i] << " in " << line;
    }
  }
  EXPECT_GE(examples, 1);
  EXPECT_LE(examples, 2);
}

// Every command's help ends with one or two examples that run as written:
// real commands, each option one the command has.
TEST(Help, EveryCommandEndsWithExamplesThatNameRealOptions) {
  visit_definition([](const CLI::App& root, const ValueCompletions&) {
    check(root, root);
    std::vector<const CLI::App*> pending{&root};
    while (!pending.empty()) {
      const CLI::App* at = pending.back();
      pending.pop_back();
      for (const CLI::App* sub : at->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
        check(root, *sub);
        pending.push_back(sub);
      }
    }
  });
}

}  // namespace
}  // namespace vorlane::cli
