#pragma once
#include <chrono>
#include <cstdint>

namespace platform {

// A span of time, or a reading of a monotonic clock as the span since its own
// start: only differences of readings mean anything.
using Seconds = std::chrono::duration<double>;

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

  // The same, in durations.
  Seconds now() { return Seconds(monotonic_seconds()); }
  void sleep_for(Seconds span) { sleep_seconds(span.count()); }
};

// The real clock (steady_clock, system_clock, an interruptible sleep).
Clock& real_clock();

}  // namespace platform
