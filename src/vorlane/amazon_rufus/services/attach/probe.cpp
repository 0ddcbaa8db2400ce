// Endpoint probing: "/json/version" below the CDP endpoint as a sign of life.

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/env.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/attach/messages.hpp"

namespace vorlane::amazon_rufus::services::attach {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{1000};
// The version document, once its headers are in, gets the time a connection
// gives it: large or slow, it is the connection's to judge, not a sign of no life.
constexpr std::chrono::milliseconds kVersionBodyTimeout{10000};
constexpr platform::Seconds kProbePause{0.25};
constexpr int kShortestWaitSeconds = 1;

// One probe; request errors propagate as platform::HttpRequestError. The body
// is read as well: an answer is the version document the connection needs.
platform::HttpResponse probe(const std::string& url, platform::Env& env) {
  return env.http_get(url, kProbeTimeout, /*read_body=*/true, kVersionBodyTimeout);
}

bool answers(int status) { return status < 500; }

std::string exit_text(const platform::ExitStatus& status) {
  if (!status.known) return messages::kLaunchedGone;
  if (status.signaled) return messages::kLaunchedKilledPrefix + std::to_string(status.number) + messages::kSignalSuffix;
  return messages::kLaunchedExitedPrefix + std::to_string(status.number);
}

}  // namespace

std::optional<platform::HttpResponse> cdp_answer(const automation::CdpEndpoint& endpoint, platform::Env& env) {
  try {
    auto answer = probe(endpoint.version_url(), env);
    if (answers(answer.status)) return answer;
  } catch (const platform::HttpRequestError&) {
  }
  return std::nullopt;
}

bool is_cdp_available(const automation::CdpEndpoint& endpoint, platform::Env& env) {
  return cdp_answer(endpoint, env).has_value();
}

platform::HttpResponse wait_for_cdp(const automation::CdpEndpoint& endpoint, int timeout_seconds, platform::Env& env,
                                   platform::ChildProcess* launched) {
  platform::Clock& clock = env;
  const platform::Seconds deadline = clock.now() + std::chrono::seconds(std::max(timeout_seconds, kShortestWaitSeconds));
  std::exception_ptr last_error;
  const std::string url = endpoint.version_url();
  const std::string message = messages::kCdpUnavailablePrefix + endpoint.shown;
  while (clock.now() < deadline) {
    try {
      if (auto answer = probe(url, env); answers(answer.status)) return answer;
    } catch (const platform::HttpRequestError&) {
      last_error = std::current_exception();
    }
    // A browser that died on the way up (a broken profile, no display, a
    // sandbox refusal) never answers: no use waiting out the window.
    if (launched) {
      if (const auto status = launched->poll()) {
        try {
          throw std::runtime_error(exit_text(*status));
        } catch (...) {
          std::throw_with_nested(domain::ChromeCdpUnavailableError(message));
        }
      }
    }
    clock.sleep_for(kProbePause);
  }
  if (!last_error) throw domain::ChromeCdpUnavailableError(message);
  try {
    std::rethrow_exception(last_error);
  } catch (...) {
    std::throw_with_nested(domain::ChromeCdpUnavailableError(message));
  }
}

}  // namespace vorlane::amazon_rufus::services::attach
