#include "cli/completion.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "support/temp_home.hpp"

namespace vorlane::cli {
namespace {

namespace fs = std::filesystem;
using Words = std::set<std::string>;

struct Case {
  std::string line;  // completed at its end
  Words candidates;
};

std::string script_for(const std::string& shell) {
  const std::string arg0 = "vorlane", arg1 = "completion";
  const char* argv[] = {arg0.c_str(), arg1.c_str(), shell.c_str()};
  std::ostringstream out, err;
  EXPECT_EQ(run(3, argv, "0.0.0", out, err), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  return out.str();
}

Words split(const std::string& line) {
  Words words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.insert(word);
  return words;
}

// What the shell's script offers for each line, through the driver for that
// shell (tests/support/complete-SHELL): one line of candidates, joined by spaces.
std::vector<std::string> complete_lines(const std::string& shell, const fs::path& dir,
                                        const std::vector<std::string>& typed) {
  const auto script = dir / (shell == "zsh" ? "_vorlane" : "vorlane");
  const auto lines = dir / "lines";
  std::ofstream(script) << script_for(shell);
  {
    std::ofstream out(lines);
    for (const auto& line : typed) out << line << "\n";
  }
  const std::string driver = std::string(VORLANE_SOURCE_DIR) + "/tests/support/complete-" + shell;
  const std::string command = (shell == "zsh" ? "zsh -f '" : "bash --norc --noprofile '") + driver + "' '" +
                              script.string() + "' < '" + lines.string() + "'";
  std::vector<std::string> results;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return results;
  std::string text;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) results.push_back(line);
  return results;
}

std::vector<Words> complete(const std::string& shell, const fs::path& dir, const std::vector<Case>& cases) {
  std::vector<std::string> typed;
  for (const auto& c : cases) typed.push_back(c.line);
  std::vector<Words> results;
  for (const auto& line : complete_lines(shell, dir, typed)) results.push_back(split(line));
  return results;
}

void expect_completions(const std::string& shell, const fs::path& dir, const std::vector<Case>& cases) {
  const auto results = complete(shell, dir, cases);
  ASSERT_EQ(results.size(), cases.size()) << shell;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i], cases[i].candidates) << shell << ": [" << cases[i].line << "]";
  }
}

bool hidden(const CLI::App& app) { return app.get_group().empty(); }

// What each command of the definition should offer, read from the definition
// itself: after the command its subcommands and first positional's words,
// after "-" every option name, after a value option its words (or file names
// in `files_dir`), after the earlier positionals the next one's words.
void expected_from(const CLI::App& app, const std::string& prefix, const ValueCompletions& values,
                   const Words& files, const fs::path& files_dir, std::vector<Case>& out) {
  const auto words_of = [&](const CLI::Option* option) {
    const auto found = values.words.find(option);
    return found == values.words.end() ? Words{} : Words(found->second.begin(), found->second.end());
  };
  Words subcommands, names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !hidden(*s); })) {
    subcommands.insert(sub->get_name());
  }
  std::string filled = prefix;  // the positionals given so far
  bool first_positional = true;
  for (const CLI::Option* option : app.get_options()) {
    if (!option->nonpositional()) {
      Words next = words_of(option);
      if (first_positional) next.insert(subcommands.begin(), subcommands.end());
      out.push_back({filled + " ", next});
      filled += " " + (next.empty() ? std::string("X") : *next.begin());
      first_positional = false;
      continue;
    }
    std::vector<std::string> option_names;
    for (const auto& name : option->get_snames()) option_names.push_back("-" + name);
    for (const auto& name : option->get_lnames()) option_names.push_back("--" + name);
    names.insert(option_names.begin(), option_names.end());
    if (option->get_items_expected_max() == 0) continue;
    for (const auto& name : option_names) {
      if (values.paths.contains(option)) {
        out.push_back({prefix + " " + name + " " + files_dir.string() + "/", files});
      } else {
        out.push_back({prefix + " " + name + " ", words_of(option)});
      }
    }
  }
  if (first_positional) out.push_back({prefix + " ", subcommands});
  out.push_back({prefix + " -", names});
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !hidden(*s); })) {
    expected_from(*sub, prefix + " " + sub->get_name(), values, files, files_dir, out);
  }
}

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vorlane_test::make_temp_dir("vorlane-completion");
    fs::create_directory(dir_ / "files");
    std::ofstream(dir_ / "files" / "seed.json") << "{}";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Every command, option, positional and value the command line has, as the
// definition it parses with names them: a completion that drifts from the
// options (one left out, one offered that is not there) fails here.
TEST_F(Completion, EveryShellOffersWhatTheDefinitionHas) {
  for (const std::string_view name : kCompletionShells) {
    const std::string shell(name);
    const Words files =
        shell == "zsh" ? Words{"<files>"} : Words{(dir_ / "files" / "seed.json").string()};
    std::vector<Case> cases;
    bool has_hidden = false;
    visit_definition([&](const CLI::App& app, const ValueCompletions& values) {
      has_hidden = !app.get_subcommands([](const CLI::App* s) { return hidden(*s); }).empty();
      expected_from(app, "vorlane", values, files, dir_ / "files", cases);
    });
    EXPECT_TRUE(has_hidden) << "the completion command itself is hidden";
    ASSERT_GT(cases.size(), 30u);
    expect_completions(shell, dir_, cases);
  }
}

// What a person types, completed as bash completes it: prefixes, any case for
// a COUNTRY, values that bash itself would split at ":" or "=".
TEST_F(Completion, BashCompletesWhatAPersonTypes) {
  const auto out_file = (dir_ / "files" / "seed.json").string();
  expect_completions("bash", dir_,
                     {
                         {"vorlane am", {"amazon-rufus"}},
                         {"vorlane amazon-rufus cap", {"capture"}},
                         {"vorlane amazon-rufus s", {"storage-state"}},
                         {"vorlane amazon-rufus capture --for", {"--format"}},
                         {"vorlane amazon-rufus capture --no", {"--no-launch"}},
                         {"vorlane amazon-rufus watch --format c", {"curl"}},
                         {"vorlane amazon-rufus capture j", {"JP"}},
                         {"vorlane amazon-rufus capture u", {"US", "UK"}},
                         {"vorlane amazon-rufus capture --cdp-url http://127.0.0.1:9222 j", {"JP"}},
                         {"vorlane amazon-rufus capture --cdp-url=http://127.0.0.1:9222 --launch j", {"JP"}},
                         {"vorlane amazon-rufus capture --timeout 5 DE ", {}},
                         {"vorlane amazon-rufus capture DE B0ABC12345 ", {}},
                         {"vorlane amazon-rufus capture DE B0ABC12345 --output " + (dir_ / "files" / "s").string(),
                          {out_file}},
                         {"vorlane amazon-rufus capture --format=", {"json", "curl"}},
                         {"vorlane amazon-rufus watch --format=c", {"curl"}},
                         {"vorlane amazon-rufus capture --bogus=", {}},
                         {"vorlane he", {"help"}},
                         {"vorlane help amazon-rufus c", {"capture", "clear-profile"}},
                         {"vorlane help st", {"storage-state"}},
                         {"vorlane amazon-rufus init US --marketplace-url ", {}},
                         {"vorlane amazon-rufus clear-profile --cdp-url ", {}},
                         {"vorlane amazon-rufus clear-profile ", {}},
                         {"vorlane co", {}},
                     });
}

// File names as a person types them: in quotes, with a backslash before a
// space, or after "--output=" (bash completes only the part after "=", which
// breaks words by default). Each line offers the one file, whole.
TEST_F(Completion, BashCompletesQuotedFileNamesAndValuesAfterAnEqualsSign) {
  const auto files = dir_ / "files";
  std::ofstream(files / "my file.json") << "{}";
  std::ofstream(files / "plan.json") << "{}";
  std::ofstream(files / "it's.json") << "{}";
  const std::string at = files.string() + "/";
  const std::string command = "vorlane amazon-rufus capture US B0ABC12345 ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {command + "--output '" + at + "my", at + "my file.json"},
      {command + "--output \"" + at + "my", at + "my file.json"},
      {command + "--output " + at + "my\\ f", at + "my file.json"},
      {command + "--output '" + at + "it'\\''", at + "it's.json"},
      {command + "--output=" + at + "pl", at + "plan.json"},
      {command + "--output='" + at + "my", at + "my file.json"},
      {"vorlane amazon-rufus storage-state US --output=" + at + "pl", at + "plan.json"},
      // A quoted value is one word: the COUNTRY still comes next.
      {"vorlane amazon-rufus capture --page-url 'https://www.amazon.co.jp/a b' j", "JP"},
  };
  std::vector<std::string> typed;
  for (const auto& c : cases) typed.push_back(c.first);
  const auto results = complete_lines("bash", dir_, typed);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], cases[i].second) << "[" << cases[i].first << "]";
}

}  // namespace
}  // namespace vorlane::cli
