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

// A command line that names something unknown or malformed.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 2 usage, 3 ChromeCdpUnavailableError, 4 SeedRequestNotCapturedError, 1 anything else.
int exit_code_for(const std::exception_ptr& error);

// The error's own message on the first line, then one "  原因: ..." line per
// nested cause, outermost first. Ends with a line feed.
std::string describe_failure(const std::exception_ptr& error);

}  // namespace vorlane::cli
