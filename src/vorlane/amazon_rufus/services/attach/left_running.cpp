/*
 * Marks the exception in flight with the process id and CDP URL of a browser still running, so the
 * failure can report it. If the browser has exited, the exception passes unchanged; otherwise a
 * pending interruption signal takes precedence over the exception's own type.
 */
#include "vorlane/amazon_rufus/services/attach/left_running.hpp"

#include <exception>
#include <stdexcept>

#include "platform/interruption.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/messages.hpp"

namespace vorlane::amazon_rufus::services::attach {
namespace {

template <typename Error>
[[noreturn]] void rethrow_marked(const Error& error, int pid, const std::string& cdp_url) {
  LeftRunning<Error> marked(error, pid, cdp_url);
  // The cause the error carried stays its cause.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error); nested && nested->nested_ptr()) {
    // Rethrowing the cause makes it the current exception, which throw_with_nested captures;
    // called directly, it would nest the unmarked error instead.
    try {
      nested->rethrow_nested();
    } catch (...) {
      std::throw_with_nested(marked);
    }
  }
  throw marked;
}

}  // namespace

std::string LeftRunningNotice::text() const {
  return messages::kLeftRunningPrefix + std::to_string(pid_) + messages::kLeftRunningMiddle + cdp_url_ +
         messages::kLeftRunningSuffix;
}

void rethrow_leaving_running(platform::ChildProcess& launched, const automation::CdpEndpoint& endpoint) {
  // A bare throw outside a catch block ends in std::terminate.
  if (launched.poll()) throw;
  const int pid = launched.pid();
  if (const int signal = platform::interruption_signal()) {
    std::throw_with_nested(LeftRunning<platform::InterruptedError>(platform::InterruptedError(signal), pid, endpoint.shown));
  }
  // An exception that matches none of these handlers propagates unmarked.
  try {
    throw;
  } catch (const domain::ChromeCdpUnavailableError& e) {
    rethrow_marked(e, pid, endpoint.shown);
  } catch (const domain::SeedRequestNotCapturedError& e) {
    rethrow_marked(e, pid, endpoint.shown);
  } catch (const std::runtime_error& e) {
    rethrow_marked(std::runtime_error(e.what()), pid, endpoint.shown);
  }
}

}  // namespace vorlane::amazon_rufus::services::attach
