#pragma once
#include <string>
#include <vector>

namespace platform {

// The program's arguments as UTF-8. POSIX: argv as it came. Windows: read
// again from the wide command line, argv being in the ANSI code page.
std::vector<std::string> program_arguments(int argc, char** argv);

// Makes the standard streams carry the program's UTF-8 bytes as written, and a
// console show them (Windows: binary standard output and error, and the
// console's output code page, put back when the program exits). Nothing to do
// elsewhere.
void use_utf8_console();

}  // namespace platform
