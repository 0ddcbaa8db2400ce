#pragma once
#include <cstdint>

namespace platform {
class Clock;
}
namespace automation {
class Page;
}

namespace vorlane::amazon_rufus::services::capture {

// (deadline_at - now) x 1000, truncated, at least 1.
std::int64_t remaining_ms(double deadline_at, platform::Clock& clock);

// Waits max(timeout_ms, 1) ms on the page, or sleeps when there is no page or it
// cannot wait. A page-closed error becomes SeedRequestNotCapturedError with the
// page-closed message, cause nested; other errors propagate unchanged.
void wait_page_or_sleep(automation::Page* page, std::int64_t timeout_ms, platform::Clock& clock);

}  // namespace vorlane::amazon_rufus::services::capture
