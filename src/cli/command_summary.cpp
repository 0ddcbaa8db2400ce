#include "cli/command_summary.hpp"

#include <CLI/CLI.hpp>

#include "cli/app.hpp"

namespace vorlane::cli {
namespace {

void summarize(const CLI::App& command, const std::string& path, std::vector<CommandSummary>& into) {
  if (!path.empty()) {
    CommandSummary summary{path, {}};
    for (const auto* option : command.get_options()) {
      if (option == command.get_help_ptr() || option == command.get_version_ptr()) continue;
      if (option->get_group().empty()) continue;
      for (const auto& name : option->get_lnames()) summary.options.push_back("--" + name);
    }
    into.push_back(std::move(summary));
  }
  for (const auto* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_group().empty()) continue;
    summarize(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), into);
  }
}

}  // namespace

std::vector<CommandSummary> visible_commands() {
  std::vector<CommandSummary> summary;
  // Whatever else the visit is handed beside the definition is not needed here.
  visit_definition([&summary](const CLI::App& app, const auto&...) { summarize(app, "", summary); });
  return summary;
}

}  // namespace vorlane::cli
