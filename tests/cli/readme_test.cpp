// The READMEs against the command line's own definition: both languages name
// the same commands and options, and neither leaves out one the CLI has.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/command_summary.hpp"

namespace {

using Names = std::set<std::string>;

struct Readme {
  std::string first_line;
  Names commands;
  Names options;
};

// The code of a Markdown text: each line of a fenced block, and each inline span.
struct Code {
  std::vector<std::string> spans;  // inline spans, each one whole
  std::vector<std::string> lines;  // fenced lines and inline spans
};

Code code_of(const std::string& text) {
  Code code;
  std::istringstream lines(text);
  std::string line;
  bool fenced = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      code.lines.push_back(line);
      continue;
    }
    for (std::size_t at = line.find('`'); at != std::string::npos;) {
      const std::size_t after = line.find_first_not_of('`', at);
      const std::size_t ticks = (after == std::string::npos ? line.size() : after) - at;
      const std::size_t end = line.find(std::string(ticks, '`'), at + ticks);
      if (end == std::string::npos) break;
      code.spans.push_back(line.substr(at + ticks, end - at - ticks));
      code.lines.push_back(code.spans.back());
      at = line.find('`', end + ticks);
    }
  }
  return code;
}

std::vector<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found.push_back((*it)[1]);
  return found;
}

// The commands the CLI defines, by their path.
Names cli_commands() {
  Names paths;
  for (const auto& command : vorlane::cli::visible_commands()) paths.insert(command.path);
  return paths;
}

Names cli_options() {
  Names options;
  for (const auto& command : vorlane::cli::visible_commands()) {
    options.insert(command.options.begin(), command.options.end());
  }
  return options;
}

std::string last_word(const std::string& path) { return path.substr(path.rfind(' ') + 1); }

Readme read_readme(const std::string& file) {
  std::ifstream in(std::string(VORLANE_SOURCE_DIR) + "/" + file);
  if (!in) ADD_FAILURE() << "cannot read " << file;
  std::ostringstream text;
  text << in.rdbuf();
  Readme readme;
  readme.first_line = text.str().substr(0, text.str().find('\n'));
  const auto code = code_of(text.str());

  // An option is named by a span of its own (`--cdp-url URL`) or on a vorlane
  // command line; a build tool's options on other lines are not ours to compare.
  static const std::regex option(R"((?:^|[^A-Za-z0-9-])(--[a-z][a-z0-9-]*))");
  static const std::regex vorlane_word(R"((?:^|[\s/])vorlane\s)");
  for (const auto& line : code.lines) {
    std::smatch at;
    std::string options_part;
    if (line.starts_with("--")) {
      options_part = line;
    } else if (std::regex_search(line, at, vorlane_word)) {
      options_part = at.suffix();
    }
    for (const auto& name : matches(options_part, option)) {
      // The parser's own flags, which every command line has, are not listed by the CLI either.
      if (name != "--help" && name != "--version") readme.options.insert(name);
    }
  }

  // A command is named as `vorlane amazon-rufus NAME ...`, or as a span that
  // starts with a command's own word (`capture COUNTRY ASIN`).
  static const std::regex under_rufus(R"(amazon-rufus[ \t]+([a-z][a-z-]*))");
  std::string all;
  for (const auto& line : code.lines) all += line + "\n";
  for (const auto& name : matches(all, under_rufus)) {
    readme.commands.insert("amazon-rufus");
    readme.commands.insert("amazon-rufus " + name);
  }
  for (const auto& path : cli_commands()) {
    const auto word = last_word(path);
    for (const auto& span : code.spans) {
      if (span == word || span.starts_with(word + " ")) readme.commands.insert(path);
    }
  }
  return readme;
}

std::string listed(const Names& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "(none)" : text;
}

Names missing_from(const Names& wanted, const Names& present) {
  Names missing;
  for (const auto& name : wanted) {
    if (!present.count(name)) missing.insert(name);
  }
  return missing;
}

const std::vector<std::string> kReadmes = {"README.md", "README.zh-CN.md"};

TEST(ReadmeTest, TheCommandLineListsItsCommandsAndOptions) {
  // What the checks below compare with must not come out empty or partial.
  const auto commands = cli_commands();
  EXPECT_TRUE(commands.count("amazon-rufus capture")) << listed(commands);
  EXPECT_TRUE(commands.count("amazon-rufus clear-profile")) << listed(commands);
  const auto options = cli_options();
  EXPECT_TRUE(options.count("--keep-chrome-open")) << listed(options);
  EXPECT_TRUE(options.count("--no-launch")) << listed(options);
  EXPECT_FALSE(options.count("--help")) << listed(options);
}

TEST(ReadmeTest, EachReadmeNamesEveryCommandAndOptionOfTheCommandLine) {
  const auto commands = cli_commands();
  const auto options = cli_options();
  for (const auto& file : kReadmes) {
    const auto readme = read_readme(file);
    EXPECT_EQ(listed(missing_from(commands, readme.commands)), "(none)") << file << " leaves out these commands";
    EXPECT_EQ(listed(missing_from(options, readme.options)), "(none)") << file << " leaves out these options";
    EXPECT_EQ(listed(missing_from(readme.commands, commands)), "(none)")
        << file << " names commands the command line does not have";
  }
}

TEST(ReadmeTest, BothLanguagesNameTheSameCommandsAndOptions) {
  const auto english = read_readme("README.md");
  const auto chinese = read_readme("README.zh-CN.md");
  EXPECT_EQ(listed(missing_from(english.commands, chinese.commands)), "(none)") << "commands only README.md names";
  EXPECT_EQ(listed(missing_from(chinese.commands, english.commands)), "(none)") << "commands only README.zh-CN.md names";
  EXPECT_EQ(listed(missing_from(english.options, chinese.options)), "(none)") << "options only README.md names";
  EXPECT_EQ(listed(missing_from(chinese.options, english.options)), "(none)") << "options only README.zh-CN.md names";
}

TEST(ReadmeTest, EachReadmeLinksTheOtherFromItsFirstLine) {
  EXPECT_NE(read_readme("README.md").first_line.find("](README.zh-CN.md)"), std::string::npos);
  EXPECT_NE(read_readme("README.zh-CN.md").first_line.find("](README.md)"), std::string::npos);
}

// Chrome's own zh-CN interface, and mainland readers, say 标签页 for a tab.
TEST(ReadmeTest, TheChineseTextsSayTabAsChromeDoes) {
  const std::string other_word = "页签";
  std::ifstream in(std::string(VORLANE_SOURCE_DIR) + "/README.zh-CN.md");
  std::ostringstream readme;
  readme << in.rdbuf();
  EXPECT_NE(readme.str().find("标签页"), std::string::npos);
  EXPECT_EQ(readme.str().find(other_word), std::string::npos) << "README.zh-CN.md";
  for (const auto& command : vorlane::cli::visible_commands()) {
    std::vector<std::string> words{"vorlane"};
    for (std::istringstream path(command.path); path;) {
      std::string word;
      if (path >> word) words.push_back(word);
    }
    words.push_back("--help");
    std::vector<const char*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    std::ostringstream out;
    std::ostringstream err;
    vorlane::cli::run(static_cast<int>(argv.size()), argv.data(), "0.0.0", out, err);
    EXPECT_NE(out.str().find(command.path.substr(command.path.rfind(' ') + 1)), std::string::npos) << command.path;
    EXPECT_EQ(out.str().find(other_word), std::string::npos) << command.path << " --help:\n" << out.str();
  }
}

}  // namespace
