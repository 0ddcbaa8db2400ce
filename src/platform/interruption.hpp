#pragma once
// Interruption of the process's blocking waits. Once it is requested (by a
// termination signal the command line watches, or by any thread), every
// interruptible wait throws InterruptedError promptly, then and from then on,
// so the operation in progress unwinds through its own cleanup. Nothing
// changes while no request has come: a program that never asks runs as before.
//
// Interruptible: the real clock's sleeps and the CDP client's waits.

#include <functional>
#include <stdexcept>

namespace platform {

// The signal numbers requests carry, the POSIX ones on every platform: the
// command line's exit code is 128 plus the number. On Windows a Ctrl-C is the
// interrupt, a Ctrl-Break the termination request, and closing the console,
// logging off or shutting down the hang-up.
inline constexpr int kSignalHangUp = 1;
inline constexpr int kSignalInterrupt = 2;
inline constexpr int kSignalTerminate = 15;

class InterruptedError : public std::runtime_error {
 public:
  explicit InterruptedError(int signal);
  // The signal the request came with.
  int signal() const { return signal_; }

 private:
  int signal_;
};

// Any thread. The first request's signal is the one kept.
void request_interruption(int signal);
// The signal of the request, 0 while none has come.
int interruption_signal();
// Throws InterruptedError when a request has come.
void throw_if_interrupted();
// Sleeps up to `seconds`; throws InterruptedError when a request comes first.
void interruptible_sleep(double seconds);
// Forgets the request. Tests share one process; a program has no use for it.
void clear_interruption();

// While it lives, `wake` runs (on the requesting thread) when a request comes:
// a wait that blocks on a condition of its own registers one to look again.
// `wake` must not create or destroy a waker.
class InterruptionWaker {
 public:
  explicit InterruptionWaker(std::function<void()> wake);
  ~InterruptionWaker();
  InterruptionWaker(const InterruptionWaker&) = delete;
  InterruptionWaker& operator=(const InterruptionWaker&) = delete;

 private:
  std::function<void()> wake_;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and the threads it
// starts from then on, and turns each of them into request_interruption from a
// thread of its own. Call once, before the program starts any other thread.
// On Windows: the console's Ctrl-C, Ctrl-Break, close, log-off and shut-down
// events instead (see the numbers above); after a close, log-off or shut-down
// the system ends the process a few seconds later, so the handler holds it
// only while the command unwinds.
void interrupt_on_termination_signals();

}  // namespace platform
