// The console's Ctrl-C and Ctrl-Break as interruption requests, with the
// numbers the command line turns into its exit code.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/interruption.hpp"

namespace {

int requested_within_seconds(int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (platform::interruption_signal() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return platform::interruption_signal();
}

// Wine delivers no console events to a program whose output is not a console.
TEST(WindowsOnlyConsoleEvents, CtrlCAndCtrlBreakRequestAnInterruption) {
  if (::GetConsoleWindow() == nullptr && !::AllocConsole() && ::GetLastError() != ERROR_ACCESS_DENIED)
    GTEST_SKIP() << "no console to send events to";
  platform::interrupt_on_termination_signals();
  // A test runner may have started this program with Ctrl-C ignored.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  struct Case {
    DWORD event;
    int signal;
  };
  for (const auto& c : {Case{CTRL_C_EVENT, platform::kSignalInterrupt}, Case{CTRL_BREAK_EVENT, platform::kSignalTerminate}}) {
    platform::clear_interruption();
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(c.event, 0)) << ::GetLastError();
    EXPECT_EQ(requested_within_seconds(10), c.signal) << "event " << c.event;
  }
  platform::clear_interruption();
}

}  // namespace
