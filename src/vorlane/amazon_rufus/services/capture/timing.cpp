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

std::chrono::milliseconds remaining(platform::Seconds deadline, platform::Clock& clock) {
  using std::chrono::milliseconds;
  const double left_ms = std::chrono::duration<double, std::milli>(deadline - clock.now()).count();
  if (std::isnan(left_ms)) throw std::invalid_argument("deadline is not a number");
  // Converting a double beyond the int64 range is undefined: a deadline that far
  // away is simply the longest wait there is.
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
  if (left_ms >= kMax) return milliseconds(static_cast<milliseconds::rep>(kMax));
  return std::max(milliseconds(static_cast<milliseconds::rep>(std::trunc(std::max(left_ms, -1.0)))), milliseconds(1));
}

void wait_page_or_sleep(automation::Page* page, std::chrono::milliseconds timeout, platform::Clock& clock,
                        const std::function<bool()>& done) {
  const auto wait = std::max(timeout, std::chrono::milliseconds(1));
  if (page == nullptr || !page->can_wait_for_timeout()) {
    clock.sleep_for(wait);
    return;
  }
  try {
    if (done)
      page->wait_until(wait, done);
    else
      page->wait_for_timeout(wait);
  } catch (const automation::TargetClosedError&) {
    // Our own client says so by type; other clients only in their words.
    std::throw_with_nested(domain::SeedRequestNotCapturedError(kPageClosedMessage));
  } catch (const std::exception& error) {
    if (!is_page_closed_error(error)) throw;
    std::throw_with_nested(domain::SeedRequestNotCapturedError(kPageClosedMessage));
  }
}

}  // namespace vorlane::amazon_rufus::services::capture
