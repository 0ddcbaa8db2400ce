// Endpoint probing: "/json/version" below the CDP URL as a sign of life, and
// the CDP URL's port for the launch and the owned profile.

#include <algorithm>
#include <chrono>
#include <exception>

#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/url.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/attach/messages.hpp"

namespace vorlane::amazon_rufus::services::attach {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{1000};
constexpr double kProbePauseSeconds = 0.25;
constexpr int kShortestWaitSeconds = 1;

// The status of one probe; request errors propagate as platform::HttpRequestError.
int probe(const std::string& url) {
  // Only the status counts, so the body is never read.
  return platform::http_get(url, kProbeTimeout, /*read_body=*/false).status;
}

bool answers(int status) { return status < 500; }

}  // namespace

std::string version_url(std::string_view cdp_url) {
  const auto end = cdp_url.find_last_not_of('/');
  const std::string_view base = end == std::string_view::npos ? std::string_view{} : cdp_url.substr(0, end + 1);
  return std::string(base) + "/json/version";
}

bool is_cdp_available(const std::string& cdp_url) {
  const std::string url = version_url(cdp_url);
  try {
    return answers(probe(url));
  } catch (const platform::HttpRequestError&) {
    return false;
  }
}

void wait_for_cdp(const std::string& cdp_url, int timeout_seconds, platform::Clock& clock) {
  const double deadline = clock.monotonic_seconds() + std::max(timeout_seconds, kShortestWaitSeconds);
  std::exception_ptr last_error;
  const std::string url = version_url(cdp_url);
  while (clock.monotonic_seconds() < deadline) {
    try {
      if (answers(probe(url))) return;
    } catch (const platform::HttpRequestError&) {
      last_error = std::current_exception();
    }
    clock.sleep_seconds(kProbePauseSeconds);
  }
  const std::string message = messages::kCdpUnavailablePrefix + cdp_url;
  if (!last_error) throw domain::ChromeCdpUnavailableError(message);
  try {
    std::rethrow_exception(last_error);
  } catch (...) {
    std::throw_with_nested(domain::ChromeCdpUnavailableError(message));
  }
}

int resolve_cdp_port(std::string_view cdp_url) {
  const platform::UrlParts parts = platform::split_url(cdp_url);
  const std::optional<int> port = platform::url_port(parts);
  return port && *port != 0 ? *port : kDefaultCdpPort;
}

}  // namespace vorlane::amazon_rufus::services::attach
