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
void interrupt_on_termination_signals();

}  // namespace platform
