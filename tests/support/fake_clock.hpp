#pragma once
// A clock for unit tests: time moves only when someone sleeps or advances it.

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/clock.hpp"

namespace vorlane_test {

class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(double start_seconds = 1000.0, std::int64_t wall_ms = 1'700'000'000'000) noexcept
      : now_(start_seconds), wall_offset_ms_(wall_ms - static_cast<std::int64_t>(start_seconds * 1000)) {}

  double monotonic_seconds() override {
    if (on_read) on_read(*this);
    return now_;
  }
  std::int64_t wall_clock_ms() override { return wall_offset_ms_ + static_cast<std::int64_t>(now_ * 1000); }
  void sleep_seconds(double seconds) override {
    sleeps.push_back(seconds);
    if (seconds > 0) now_ += seconds;
  }

  void advance(double seconds) { now_ += seconds; }
  void set(double seconds) { now_ = seconds; }
  double now() const { return now_; }

  std::vector<double> sleeps;
  // Runs before every monotonic reading, e.g. to make each reading cost time.
  std::function<void(FakeClock&)> on_read;

 private:
  double now_;
  std::int64_t wall_offset_ms_;
};

}  // namespace vorlane_test
