#include "cli/failure.hpp"

#include "platform/interruption.hpp"
#include "platform/nested_cause.hpp"
#include "platform/text.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/diagnostics/error_words.hpp"

namespace vorlane::cli {
namespace {

constexpr const char* kCausePrefix = "  原因：";
constexpr int kMaxCauses = 32;  // a chain is short; this only guards against a cycle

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
  // Causes may carry a peer's words: error_words escapes what could steer the terminal.
  using amazon_rufus::services::diagnostics::error_words;
  std::string out = error_words(error) + "\n";
  auto cause = platform::nested_cause(error);
  for (int depth = 0; cause && depth < kMaxCauses; ++depth) {
    out += kCausePrefix + error_words(cause) + "\n";
    cause = platform::nested_cause(cause);
  }
  return out;
}

}  // namespace vorlane::cli
