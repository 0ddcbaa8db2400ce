#pragma once
#include <cstdint>

namespace platform {

// Every wait of the system goes through this seam, so tests of polling and
// deadlines can run on a fake clock without real sleeps.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a monotonic clock, fractional; only differences mean anything.
  virtual double monotonic_seconds() = 0;
  // Wall-clock milliseconds since the Unix epoch.
  virtual std::int64_t wall_clock_ms() = 0;
  // Blocks the calling thread. The real clock's sleep ends early with
  // platform::InterruptedError when the process is interrupted (interruption.hpp).
  virtual void sleep_seconds(double seconds) = 0;
};

// The real clock (steady_clock, system_clock, an interruptible sleep).
Clock& real_clock();

}  // namespace platform
