#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "support/fake_clock.hpp"
#include "vorlane/amazon_rufus/services/capture/timing.hpp"

namespace {

using vorlane::amazon_rufus::services::capture::remaining_ms;
using vorlane::amazon_rufus::services::capture::wait_page_or_sleep;

TEST(RemainingMs, TruncatesTowardZeroAndNeverGoesBelowOne) {
  struct Case {
    double left_seconds;
    std::int64_t expected;
  };
  const Case cases[] = {
      {2.5, 2500}, {1.9999, 1999}, {0.0004, 1}, {0.0, 1}, {-3.0, 1}, {-0.0009, 1}, {30.0, 30000},
  };
  for (const auto& c : cases) {
    vorlane_test::FakeClock clock(1000.0);
    EXPECT_EQ(remaining_ms(1000.0 + c.left_seconds, clock), c.expected) << c.left_seconds;
  }
}

TEST(RemainingMs, ExtremeDeadlines) {
  vorlane_test::FakeClock clock(1000.0);
  EXPECT_GT(remaining_ms(std::numeric_limits<double>::infinity(), clock), std::int64_t{1} << 60);
  EXPECT_GT(remaining_ms(1e300, clock), std::int64_t{1} << 60);
  EXPECT_EQ(remaining_ms(-std::numeric_limits<double>::infinity(), clock), 1);
  EXPECT_THROW(remaining_ms(std::nan(""), clock), std::invalid_argument);
}

TEST(WaitPageOrSleep, WithoutPageSleepsAtLeastOneMillisecond) {
  vorlane_test::FakeClock clock;
  wait_page_or_sleep(nullptr, 0, clock);
  wait_page_or_sleep(nullptr, -20, clock);
  wait_page_or_sleep(nullptr, 2500, clock);
  ASSERT_EQ(clock.sleeps.size(), 3u);
  EXPECT_DOUBLE_EQ(clock.sleeps[0], 0.001);
  EXPECT_DOUBLE_EQ(clock.sleeps[1], 0.001);
  EXPECT_DOUBLE_EQ(clock.sleeps[2], 2.5);
}

}  // namespace
