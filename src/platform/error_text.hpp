#pragma once
// An error's text as the program shows it.

#include <exception>
#include <string>

namespace platform {

// What `error` says. On Windows the C++ runtime words its own system errors
// (std::filesystem's, std::thread's) in the ANSI code page with a line break
// at the end: that part is worded again by the system in UTF-8. Elsewhere
// what() as it is.
std::string error_text(const std::exception& error);

}  // namespace platform
