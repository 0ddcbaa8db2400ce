#include <iostream>

#include "cli/app.hpp"
#include "platform/interruption.hpp"

#ifndef VORLANE_VERSION
#define VORLANE_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
  // Ctrl-C, a hang-up or a kill unwinds the command through its cleanup
  // instead of ending the process in the middle of it.
  platform::interrupt_on_termination_signals();
  return vorlane::cli::run(argc, argv, VORLANE_VERSION, std::cout, std::cerr);
}
