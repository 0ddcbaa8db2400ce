#pragma once
#include <chrono>
#include <functional>

#include "platform/clock.hpp"

namespace automation {
class Page;
}

namespace vorlane::amazon_rufus::services::capture {

// deadline - now in whole milliseconds, truncated, at least 1. Throws
// std::invalid_argument for a deadline that is not a number.
std::chrono::milliseconds remaining(platform::Seconds deadline, platform::Clock& clock);

// Waits max(timeout, 1 ms) on the page, or sleeps when there is no page or it
// cannot wait. The page's wait ends early once `done` (when given) holds. A
// page-closed error becomes SeedRequestNotCapturedError with the page-closed
// message, cause nested; other errors propagate unchanged.
void wait_page_or_sleep(automation::Page* page, std::chrono::milliseconds timeout, platform::Clock& clock,
                        const std::function<bool()>& done = {});

}  // namespace vorlane::amazon_rufus::services::capture
