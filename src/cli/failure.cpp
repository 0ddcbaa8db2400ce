#include "cli/failure.hpp"

#include "platform/error_text.hpp"
#include "platform/interruption.hpp"
#include "platform/nested_cause.hpp"
#include "platform/text.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"

namespace vorlane::cli {
namespace {

constexpr const char* kCausePrefix = "  原因：";
constexpr const char* kUnknownError = "未知错误";
constexpr int kMaxCauses = 32;  // a chain is short; this only guards against a cycle

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Causes may carry a peer's words: none of it may steer the terminal.
    const std::string text = platform::escape_controls(platform::error_text(e));
    return text.empty() ? kUnknownError : text;
  } catch (...) {
    return kUnknownError;
  }
}

}  // namespace

int exit_code_for(const std::exception_ptr& error) {
  if (!error) return kExitSuccess;
  try {
    std::rethrow_exception(error);
  } catch (const UsageError&) {
    return kExitUsage;
  } catch (const amazon_rufus::domain::ChromeCdpUnavailableError&) {
    return kExitBrowserUnavailable;
  } catch (const amazon_rufus::domain::SeedRequestNotCapturedError&) {
    return kExitSeedNotCaptured;
  } catch (...) {
    return kExitFailure;
  }
}

std::string interrupted_message(int signal) {
  std::string name;
  switch (signal) {
    case platform::kSignalInterrupt:
      name = "SIGINT";
      break;
    case platform::kSignalTerminate:
      name = "SIGTERM";
      break;
    case platform::kSignalHangUp:
      name = "SIGHUP";
      break;
    default:
      name = "信号 " + std::to_string(signal);
  }
  return "已中断（收到 " + name + "）\n";
}

std::string describe_failure(const std::exception_ptr& error) {
  if (!error) return {};
  std::string out = message_of(error) + "\n";
  auto cause = platform::nested_cause(error);
  for (int depth = 0; cause && depth < kMaxCauses; ++depth) {
    out += kCausePrefix + message_of(cause) + "\n";
    cause = platform::nested_cause(cause);
  }
  return out;
}

}  // namespace vorlane::cli
