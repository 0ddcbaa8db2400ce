#include "cli/app.hpp"

#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "cli/definition.hpp"
#include "cli/failure.hpp"
#include "cli/output.hpp"
#include "platform/interruption.hpp"
#include "vorlane/amazon_rufus/services/attach/left_running.hpp"

namespace vorlane::cli {
namespace {

namespace services = amazon_rufus::services;

}  // namespace

void visit_definition(const std::function<void(const CLI::App&, const ValueCompletions&)>& visit) {
  const Definition definition("0.0.0");
  visit(definition.app, definition.completions);
}

int run(int argc, const char* const* argv, const std::string& version, std::ostream& out, std::ostream& err) {
  Definition definition(version);
  auto& app = definition.app;
  const CLI::App* reached = &app;
  try {
    reached = &command_reached(app, argc, argv);
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    err << usage_message(e);
    return kExitUsage;
  } catch (const UsageError& e) {
    err << e.what() << "\n使用 --help 查看用法。\n";
    return kExitUsage;
  }

  const auto run_chosen = [&]() -> int {
    for (auto* args : {&definition.init_args, &definition.watch_args, &definition.capture_args,
                       &definition.storage_args, &definition.clear_args, &definition.doctor_args}) {
      apply_cdp_url_setting(*args);
    }
    switch (definition.chosen) {
      case Command::init:
        return run_init(definition.init_args, err);
      case Command::watch:
        return run_watch(definition.watch_args, out, err);
      case Command::capture:
        return run_capture(definition.capture_args, std::cin, out, err);
      case Command::storage_state:
        return run_storage_state(definition.storage_args, out, err);
      case Command::clear_profile:
        return run_clear_profile(definition.clear_args, out, err);
      case Command::doctor:
        return run_doctor(definition.doctor_args, out);
      case Command::help:
        write_result(requested_help(app, {definition.help_command, definition.help_subcommand}), std::nullopt, out);
        return kExitSuccess;
      case Command::completion:
        out << completion_script(app, definition.completions, definition.shell);
        return kExitSuccess;
      case Command::none:
        break;
    }
    // A command group named without a command: its help, as --help shows it.
    write_result(help_of(*reached), std::nullopt, out);
    return kExitSuccess;
  };
  int code = kExitFailure;
  std::exception_ptr error;
  try {
    code = run_chosen();
  } catch (...) {
    error = std::current_exception();
  }
  // A command that came to its end delivered its result (the write of an
  // --output file checks for a signal up to its rename): a signal after that
  // changes nothing. Before it, the interruption wins over whatever error it
  // unwound as (a wait's cause may have been wrapped on the way).
  if (!error) return code;
  const int signal = platform::interruption_signal();
  err << (signal != 0 ? interrupted_message(signal) : describe_failure(error));
  // Part of what went wrong, so said even with --quiet.
  try {
    std::rethrow_exception(error);
  } catch (const services::attach::LeftRunningNotice& left) {
    err << left.text() << "\n";
  } catch (...) {
  }
  if (signal != 0) return kExitSignalBase + signal;
  // A hint like any other: --quiet keeps to the error.
  if (const auto& args = chosen_args(definition); !args.quiet) err << next_steps(definition.chosen, args, error);
  return exit_code_for(error);
}

}  // namespace vorlane::cli
