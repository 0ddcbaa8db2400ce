#include "platform/interruption.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace {

std::string signal_name(int signal) {
  switch (signal) {
    case kSignalInterrupt:
      return "SIGINT";
    case kSignalTerminate:
      return "SIGTERM";
    case kSignalHangUp:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

struct Registry {
  std::mutex mu;
  std::condition_variable sleepers;
  std::vector<const std::function<void()>*> wakers;
};

// Never destroyed: the signal thread may still use it while the program exits.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

std::atomic<int> requested{0};

bool interrupted() { return requested.load(std::memory_order_acquire) != 0; }

}  // namespace

InterruptedError::InterruptedError(int signal)
    : std::runtime_error("interrupted by " + signal_name(signal)), signal_(signal) {}

void request_interruption(int signal) {
  int none = 0;
  requested.compare_exchange_strong(none, signal, std::memory_order_acq_rel);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.sleepers.notify_all();
  for (const auto* wake : r.wakers) (*wake)();
}

int interruption_signal() { return requested.load(std::memory_order_acquire); }

void throw_if_interrupted() {
  if (interrupted()) throw InterruptedError(interruption_signal());
}

void interruptible_sleep(double seconds) {
  throw_if_interrupted();
  if (!(seconds > 0)) return;
  // Beyond a year is as good as forever, and keeps the time point in range.
  const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, 365.0 * 24 * 3600)));
  const auto until = std::chrono::steady_clock::now() + wait;
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.sleepers.wait_until(lock, until, interrupted);
  lock.unlock();
  throw_if_interrupted();
}

void clear_interruption() { requested.store(0, std::memory_order_release); }

InterruptionWaker::InterruptionWaker(std::function<void()> wake) : wake_(std::move(wake)) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.wakers.push_back(&wake_);
}

InterruptionWaker::~InterruptionWaker() {
  // Under the lock: once this returns, no request is still calling wake_.
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.wakers.erase(std::find(r.wakers.begin(), r.wakers.end(), &wake_));
}

}  // namespace platform
