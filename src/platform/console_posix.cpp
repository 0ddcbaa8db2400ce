#include "platform/console.hpp"

namespace platform {

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void use_utf8_console() {}

}  // namespace platform
