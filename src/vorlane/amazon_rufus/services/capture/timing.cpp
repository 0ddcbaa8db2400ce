#include "vorlane/amazon_rufus/services/capture/timing.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "automation/automation.hpp"
#include "platform/clock.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/capture/guards.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"

namespace vorlane::amazon_rufus::services::capture {

std::int64_t remaining_ms(double deadline_at, platform::Clock& clock) {
  const double left_ms = (deadline_at - clock.monotonic_seconds()) * 1000.0;
  if (std::isnan(left_ms)) throw std::invalid_argument("deadline is not a number");
  // Converting a double beyond the int64 range is undefined: a deadline that far
  // away is simply the longest wait there is.
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
  if (left_ms >= kMax) return static_cast<std::int64_t>(kMax);
  return std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(std::max(left_ms, -1.0))), 1);
}

void wait_page_or_sleep(automation::Page* page, std::int64_t timeout_ms, platform::Clock& clock) {
  const std::int64_t wait_ms = std::max<std::int64_t>(timeout_ms, 1);
  if (page == nullptr || !page->can_wait_for_timeout()) {
    clock.sleep_seconds(static_cast<double>(wait_ms) / 1000.0);
    return;
  }
  try {
    page->wait_for_timeout(static_cast<double>(wait_ms));
  } catch (const std::exception& error) {
    if (!is_page_closed_error(error)) throw;
    std::throw_with_nested(domain::SeedRequestNotCapturedError(kPageClosedMessage));
  }
}

}  // namespace vorlane::amazon_rufus::services::capture
