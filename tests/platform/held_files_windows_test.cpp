// Renames and deletions of files that another program holds for a moment
// (an antivirus, an indexer): retried briefly, within a bound, interruptibly.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/atomic_write.hpp"
#include "platform/file_tree.hpp"
#include "platform/files.hpp"
#include "platform/interruption.hpp"
#include "platform/win32_files.hpp"
#include "support/fake_clock.hpp"
#include "support/held_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::win32::retry_while_held;

TEST(RetryWhileHeld, RetriesOnlyTheRefusalsOfAHolderInGrowingStepsWithinASecond) {
  const struct {
    DWORD error;
    int failures;  // before the attempt succeeds
    int attempts;
    double waited;
    DWORD result;
  } cases[] = {
      {ERROR_SHARING_VIOLATION, 2, 3, 0.030, ERROR_SUCCESS},
      {ERROR_ACCESS_DENIED, 1, 2, 0.010, ERROR_SUCCESS},
      {ERROR_LOCK_VIOLATION, 1, 2, 0.010, ERROR_SUCCESS},
      {ERROR_SHARING_VIOLATION, 1000, 8, 1.0, ERROR_SHARING_VIOLATION},  // held for good: given up after 1 s
      {ERROR_FILE_NOT_FOUND, 1000, 1, 0.0, ERROR_FILE_NOT_FOUND},         // nothing a wait would change
      {ERROR_DISK_FULL, 1000, 1, 0.0, ERROR_DISK_FULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.error) + " x" + std::to_string(c.failures));
    vorlane_test::FakeClock clock;
    int attempts = 0;
    const DWORD result = retry_while_held([&] { return ++attempts > c.failures ? ERROR_SUCCESS : c.error; }, clock);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(attempts, c.attempts);
    double waited = 0;
    for (std::size_t i = 0; i < clock.sleeps.size(); ++i) {
      waited += clock.sleeps[i];
      if (i > 0 && i + 1 < clock.sleeps.size()) EXPECT_GT(clock.sleeps[i], clock.sleeps[i - 1]);
    }
    EXPECT_NEAR(waited, c.waited, 1e-9);
  }
}

TEST(RetryWhileHeld, AnInterruptionEndsTheWaitingAndTheQuietFormOnlyStopsRetrying) {
  platform::request_interruption(platform::kSignalHangUp);
  int attempts = 0;
  EXPECT_THROW(retry_while_held([&] { return ++attempts, DWORD{ERROR_SHARING_VIOLATION}; }),
               platform::InterruptedError);
  EXPECT_EQ(attempts, 1);
  attempts = 0;
  EXPECT_EQ(platform::win32::retry_while_held_quietly([&] { return ++attempts, DWORD{ERROR_SHARING_VIOLATION}; }),
            DWORD{ERROR_SHARING_VIOLATION});
  EXPECT_EQ(attempts, 1);
  platform::clear_interruption();
}

class WindowsHeldFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / (L"vorlane-held-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                        std::to_wstring(::GetTickCount64()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    platform::clear_interruption();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(WindowsHeldFiles, AReplaceAndARemovalWaitForAFileHeldForAMoment) {
  const fs::path preferences = dir_ / "Preferences";
  platform::write_file_atomically(preferences, "old");
  {
    const vorlane_test::HeldFile scanner(preferences, 300ms);
    ASSERT_TRUE(scanner.held());
    platform::write_file_atomically(preferences, "new");
  }
  EXPECT_EQ(platform::read_file(preferences), "new");

  const fs::path profile = dir_ / "profile";
  fs::create_directories(profile / "Default");
  platform::write_file_atomically(profile / "Default" / "Cookies", "c");
  {
    const vorlane_test::HeldFile scanner(profile / "Default" / "Cookies", 300ms);
    ASSERT_TRUE(scanner.held());
    platform::remove_tree(platform::resolve_fully(profile));
  }
  EXPECT_FALSE(fs::exists(profile));
}

TEST_F(WindowsHeldFiles, AFileHeldForGoodFailsWithinTheBoundOrAtOnceWhenInterrupted) {
  const fs::path profile = dir_ / "profile";
  fs::create_directories(profile);
  platform::write_file_atomically(profile / "lockfile", "");
  const vorlane_test::HeldFile browser(profile / "lockfile", 0ms);
  ASSERT_TRUE(browser.held());

  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(platform::remove_tree(platform::resolve_fully(profile)), std::system_error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // An interruption in the middle of the retries ends them there.
  std::thread interrupter([] {
    std::this_thread::sleep_for(100ms);
    platform::request_interruption(platform::kSignalInterrupt);
  });
  EXPECT_THROW(platform::remove_tree(platform::resolve_fully(profile)), platform::InterruptedError);
  interrupter.join();
  EXPECT_TRUE(fs::exists(profile / "lockfile"));
}

}  // namespace
