#include <iostream>

#include "cli/app.hpp"

#ifndef VORLANE_VERSION
#define VORLANE_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
  return vorlane::cli::run(argc, argv, VORLANE_VERSION, std::cout, std::cerr);
}
