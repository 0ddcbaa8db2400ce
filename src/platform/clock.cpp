#include "platform/clock.hpp"

#include <chrono>

#include "platform/interruption.hpp"

namespace platform {
namespace {

class RealClock final : public Clock {
 public:
  double monotonic_seconds() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  std::int64_t wall_clock_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleep_seconds(double seconds) override { interruptible_sleep(seconds); }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace platform
