#pragma once
#include <stdexcept>
#include <string>

// The errors the service raises of its own; each carries a user-facing
// message (Chinese) as what(). Thrown and caught on the calling thread.
namespace vorlane::amazon_rufus::domain {

// Reaching, launching, connecting to or cleaning up after the browser failed, or
// removing the owned profile failed or was refused. Raised with
// std::throw_with_nested when it answers a lower-level error, which stays
// reachable through std::rethrow_if_nested.
class ChromeCdpUnavailableError : public std::runtime_error {
 public:
  explicit ChromeCdpUnavailableError(const std::string& message) : std::runtime_error(message) {}
};

// No seed request was captured, or the watched page, context or browser went away.
class SeedRequestNotCapturedError : public std::runtime_error {
 public:
  explicit SeedRequestNotCapturedError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace vorlane::amazon_rufus::domain
