#pragma once
// How a failed command is reported: its exit code and the text on standard error.

#include <exception>
#include <stdexcept>
#include <string>

namespace vorlane::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitBrowserUnavailable = 3;
inline constexpr int kExitSeedNotCaptured = 4;
// Interrupted by a signal: this plus the signal's number, as a shell reports a
// program that a signal ended.
inline constexpr int kExitSignalBase = 128;

// A command line that names something unknown or malformed.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 2 usage, 3 ChromeCdpUnavailableError, 4 SeedRequestNotCapturedError, 1 anything else.
int exit_code_for(const std::exception_ptr& error);

// What an interrupted command says on standard error, e.g. "已中断（收到 SIGINT）\n".
std::string interrupted_message(int signal);

// The error's own message on the first line, then one "  原因：..." line per
// nested cause, outermost first. Ends with a line feed.
std::string describe_failure(const std::exception_ptr& error);

}  // namespace vorlane::cli
