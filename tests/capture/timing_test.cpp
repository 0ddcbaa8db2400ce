#include "vorlane/amazon_rufus/services/capture/timing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "automation/automation.hpp"
#include "support/fake_automation.hpp"
#include "support/fake_clock.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"

namespace {

using vorlane::amazon_rufus::services::capture::remaining;
using std::chrono::milliseconds;
using platform::Seconds;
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
    EXPECT_EQ(remaining(Seconds(1000.0 + c.left_seconds), clock).count(), c.expected) << c.left_seconds;
  }
}

TEST(RemainingMs, ExtremeDeadlines) {
  vorlane_test::FakeClock clock(1000.0);
  EXPECT_GT(remaining(Seconds(std::numeric_limits<double>::infinity()), clock).count(), std::int64_t{1} << 60);
  EXPECT_GT(remaining(Seconds(1e300), clock).count(), std::int64_t{1} << 60);
  EXPECT_EQ(remaining(Seconds(-std::numeric_limits<double>::infinity()), clock).count(), 1);
  EXPECT_THROW(remaining(Seconds(std::nan("")), clock), std::invalid_argument);
}

TEST(WaitPageOrSleep, WithoutPageSleepsAtLeastOneMillisecond) {
  vorlane_test::FakeClock clock;
  wait_page_or_sleep(nullptr, milliseconds(0), clock);
  wait_page_or_sleep(nullptr, milliseconds(-20), clock);
  wait_page_or_sleep(nullptr, milliseconds(2500), clock);
  ASSERT_EQ(clock.sleeps.size(), 3u);
  EXPECT_DOUBLE_EQ(clock.sleeps[0], 0.001);
  EXPECT_DOUBLE_EQ(clock.sleeps[1], 0.001);
  EXPECT_DOUBLE_EQ(clock.sleeps[2], 2.5);
}

TEST(WaitPageOrSleep, WaitsOnThePageWhenItCan) {
  vorlane_test::FakeClock clock;
  auto hub = std::make_shared<vorlane_test::FakeHub>();
  vorlane_test::FakePage page(hub, "https://www.amazon.com/");
  wait_page_or_sleep(&page, milliseconds(0), clock);
  wait_page_or_sleep(&page, milliseconds(750), clock);
  EXPECT_EQ(page.waits, (std::vector<double>{1, 750}));
  EXPECT_TRUE(clock.sleeps.empty());

  page.wait_available = false;  // the fake throws if it is called anyway
  wait_page_or_sleep(&page, milliseconds(750), clock);
  EXPECT_EQ(clock.sleeps, (std::vector<double>{0.75}));
}

// A page whose wait fails with a chosen error.
class FailingWaitPage final : public automation::Page {
 public:
  explicit FailingWaitPage(std::exception_ptr error) : error_(std::move(error)) {}
  std::string url() const override { return "https://www.amazon.com/"; }
  void goto_url(const std::string&, const automation::GotoOptions&) override {}
  void bring_to_front() override {}
  void close() override {}
  void wait_for_timeout(std::chrono::milliseconds) override { std::rethrow_exception(error_); }
  automation::Json evaluate(const std::string&, const automation::EvaluateOptions&) override { return {}; }
  void on_request(RequestHandler) override {}
  void on_frame_navigated(EventHandler) override {}
  void on_close(EventHandler) override {}

 private:
  std::exception_ptr error_;
};

TEST(WaitPageOrSleep, PageClosedBecomesNotCapturedWithCause) {
  vorlane_test::FakeClock clock;
  auto hub = std::make_shared<vorlane_test::FakeHub>();
  vorlane_test::FakePage page(hub, "https://www.amazon.com/");
  page.close_externally();
  try {
    wait_page_or_sleep(&page, milliseconds(1000), clock);
    FAIL() << "no error";
  } catch (const vorlane::amazon_rufus::domain::SeedRequestNotCapturedError& error) {
    EXPECT_STREQ(error.what(), vorlane::amazon_rufus::services::capture::kPageClosedMessage);
    EXPECT_THROW(std::rethrow_if_nested(error), automation::TargetClosedError);
  }

  FailingWaitPage named_wait(std::make_exception_ptr(std::runtime_error("Page.wait_for_timeout: Target closed")));
  EXPECT_THROW(wait_page_or_sleep(&named_wait, milliseconds(5), clock), vorlane::amazon_rufus::domain::SeedRequestNotCapturedError);
}

TEST(WaitPageOrSleep, OtherErrorsPassThroughUnchanged) {
  vorlane_test::FakeClock clock;
  FailingWaitPage timeout(std::make_exception_ptr(automation::TimeoutError("Page.wait_for_timeout: Timeout exceeded")));
  EXPECT_THROW(wait_page_or_sleep(&timeout, milliseconds(5), clock), automation::TimeoutError);
  FailingWaitPage other(std::make_exception_ptr(std::logic_error("browser has been closed")));
  EXPECT_THROW(wait_page_or_sleep(&other, milliseconds(5), clock), std::logic_error);
  EXPECT_TRUE(clock.sleeps.empty());
}

}  // namespace
