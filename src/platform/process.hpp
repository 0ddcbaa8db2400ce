#pragma once
#include <string>
#include <vector>

namespace platform {

// Starts argv[0] with argv as a child process, without a shell, in a session
// of its own: standard input, output and error on the null device; environment
// and working directory inherited. No handle is kept; the child is reaped in the
// background so it never lingers as a zombie. Throws std::system_error when the
// program cannot be executed (missing, a directory, not executable).
void start_detached_process(const std::vector<std::string>& argv);

}  // namespace platform
