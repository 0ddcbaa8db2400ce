#include <iostream>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "platform/console.hpp"
#include "platform/interruption.hpp"
#include "platform/program.hpp"

#ifndef VORLANE_VERSION
#define VORLANE_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
  platform::use_one_heap();
  // Ctrl-C, a hang-up or a kill unwinds the command through its cleanup
  // instead of ending the process in the middle of it.
  platform::interrupt_on_termination_signals();
  platform::fail_writes_to_closed_pipes();
  platform::use_utf8_console();
  std::vector<std::string> arguments = platform::program_arguments(argc, argv);
  std::vector<char*> utf8_argv;
  for (auto& argument : arguments) utf8_argv.push_back(argument.data());
  utf8_argv.push_back(nullptr);
  return vorlane::cli::run(static_cast<int>(arguments.size()), utf8_argv.data(), VORLANE_VERSION, std::cout,
                           std::cerr);
}
