#pragma once
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The program's arguments as UTF-8. POSIX: argv as it came. Windows: read
// again from the wide command line, argv being in the ANSI code page.
std::vector<std::string> program_arguments(int argc, char** argv);

// Makes the standard streams carry the program's UTF-8 bytes as written, and a
// console show them. Windows: standard output and error in binary mode, and
// std::cout and std::cerr, where they are a console, write each flushed
// message whole as UTF-16 (a console shows a character whose UTF-8 bytes come
// in separate writes as U+FFFD); redirected, the bytes go out unchanged.
// Nothing to do elsewhere.
void use_utf8_console();

// Whether `stream` is a terminal: on Windows, a console (not NUL, which the C
// runtime also calls a terminal).
bool is_terminal(std::FILE* stream);

// Writes `text` (UTF-8) to `stream` whole and flushes it: to a Windows console
// as UTF-16, elsewhere as the bytes given.
void write_text(std::FILE* stream, std::string_view text);

// Turns on the handling of terminal escapes ("\033[K") for the terminal of
// `stream`; false where they would show as text (a console without
// virtual-terminal processing). The console's mode is put back at exit.
bool enable_terminal_escapes(std::FILE* stream);

}  // namespace platform
