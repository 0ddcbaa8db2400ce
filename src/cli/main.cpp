#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cli/app.hpp"
#include "platform/console.hpp"
#include "platform/interruption.hpp"

#ifndef VORLANE_VERSION
#define VORLANE_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // One heap for all threads: what the I/O thread reads (and frees) is then
  // the room the results are built in, instead of a second heap's worth.
  mallopt(M_ARENA_MAX, 1);
#endif
  // Ctrl-C, a hang-up or a kill unwinds the command through its cleanup
  // instead of ending the process in the middle of it.
  platform::interrupt_on_termination_signals();
#ifndef _WIN32
  // A reader that went away is a failed write the command reports, not a silent end.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  platform::use_utf8_console();
  std::vector<std::string> arguments = platform::program_arguments(argc, argv);
  std::vector<char*> utf8_argv;
  for (auto& argument : arguments) utf8_argv.push_back(argument.data());
  utf8_argv.push_back(nullptr);
  return vorlane::cli::run(static_cast<int>(arguments.size()), utf8_argv.data(), VORLANE_VERSION, std::cout,
                           std::cerr);
}
