// Interruption of the blocking waits: the real clock's sleep and the CDP
// client's two kinds of wait end promptly once interruption is requested from
// another thread.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "automation/cdp/router.hpp"
#include "platform/clock.hpp"
#include "platform/interruption.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

class Interruption : public testing::Test {
 protected:
  void SetUp() override { platform::clear_interruption(); }
  void TearDown() override {
    if (requester_.joinable()) requester_.join();
    platform::clear_interruption();
  }
  void request_after(std::chrono::milliseconds delay, int signal) {
    requester_ = std::thread([=] {
      std::this_thread::sleep_for(delay);
      platform::request_interruption(signal);
    });
  }
  std::thread requester_;
};

// Nothing answers: without a socket a sent command stays pending.
automation::cdp::Router idle_router() {
  automation::cdp::Router::Options options;
  options.command_timeout = 30000ms;
  return automation::cdp::Router(options);
}

struct Wait {
  const char* name;
  std::function<void()> run;  // blocks for 30 s unless interrupted
};

std::vector<Wait> thirty_second_waits() {
  return {
      {"real clock sleep", [] { platform::real_clock().sleep_seconds(30); }},
      {"command answer",
       [] {
         auto router = idle_router();
         router.wait(router.send("", "Runtime.evaluate", nlohmann::json::object()));
       }},
      {"event pump", [] {
         auto router = idle_router();
         router.pump_until([] { return false; }, Steady::now() + 30s);
       }},
  };
}

TEST_F(Interruption, EveryWaitEndsPromptlyWithTheSignal) {
  for (const auto& wait : thirty_second_waits()) {
    SCOPED_TRACE(wait.name);
    platform::clear_interruption();
    if (requester_.joinable()) requester_.join();
    request_after(100ms, platform::kSignalTerminate);
    const auto start = Steady::now();
    try {
      wait.run();
      ADD_FAILURE() << "not interrupted";
    } catch (const platform::InterruptedError& e) {
      EXPECT_EQ(e.signal(), platform::kSignalTerminate);
    }
    EXPECT_LT(Steady::now() - start, 2s);
    // A wait begun after the request does not start at all.
    const auto again = Steady::now();
    EXPECT_THROW(wait.run(), platform::InterruptedError);
    EXPECT_LT(Steady::now() - again, 500ms);
  }
}

TEST_F(Interruption, TheFirstSignalIsKeptUntilCleared) {
  platform::request_interruption(platform::kSignalInterrupt);
  platform::request_interruption(platform::kSignalHangUp);
  EXPECT_EQ(platform::interruption_signal(), platform::kSignalInterrupt);
  EXPECT_THROW(platform::real_clock().sleep_seconds(0.2), platform::InterruptedError);
  platform::clear_interruption();
  const auto start = Steady::now();
  platform::real_clock().sleep_seconds(0.2);
  EXPECT_GE(Steady::now() - start, 200ms);
}

}  // namespace
