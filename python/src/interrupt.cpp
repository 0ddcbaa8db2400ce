#include "interrupt.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "platform/interruption.hpp"

namespace vorlane_python {
namespace {

std::atomic<bool> sigint_seen{false};
int wake_pipe[2] = {-1, -1};

// Calls in progress on any thread; the interruption a Ctrl-C requested is
// forgotten once none is left that could still be unwinding from it.
std::mutex calls_mu;
int calls_in_progress = 0;
bool handler_installed = false;  // under calls_mu

extern "C" void on_sigint(int) {
  const int saved = errno;
  sigint_seen.store(true);
  const char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_pipe[1], &byte, 1);
  errno = saved;
}

// The thread that makes the request the signal handler may not make itself;
// started again in a child process, which a fork leaves without it.
pid_t watcher_pid = 0;

void start_watcher() {
  if (watcher_pid == ::getpid()) return;
  if (wake_pipe[0] >= 0) {
    ::close(wake_pipe[0]);
    ::close(wake_pipe[1]);
  }
  if (::pipe(wake_pipe) != 0) throw std::system_error(errno, std::generic_category(), "cannot create a pipe");
  sigset_t all;
  sigfillset(&all);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  const int read_end = wake_pipe[0];
  std::thread([read_end] {
    for (;;) {
      char byte;
      const ssize_t got = ::read(read_end, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      if (!sigint_seen.load()) continue;
      // A signal that came as the call ended is Python's alone: a request now
      // would outlive the call and stop the next one at once.
      std::lock_guard lock(calls_mu);
      if (handler_installed) platform::request_interruption(SIGINT);
    }
  }).detach();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  watcher_pid = ::getpid();
}

struct sigaction python_handler;  // main thread only

bool on_main_thread() {
  static const unsigned long main_ident = [] {
    return py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  }();
  return PyThread_get_thread_ident() == main_ident;
}

// Main thread only (the only one that writes handler_installed, so it reads it
// without the lock). False when ours is in already, or when SIGINT is ignored
// or left to the system: then the program wants no KeyboardInterrupt.
bool install_handler() {
  if (handler_installed) return false;
  struct sigaction current;
  ::sigaction(SIGINT, nullptr, &current);
  const bool python_owns =
      (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);
  if (!python_owns) return false;
  start_watcher();
  struct sigaction ours = {};
  ours.sa_handler = on_sigint;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_RESTART;
  sigint_seen.store(false);
  ::sigaction(SIGINT, &ours, &python_handler);
  std::lock_guard lock(calls_mu);
  handler_installed = true;
  return true;
}

void restore_python_handler() {
  ::sigaction(SIGINT, &python_handler, nullptr);
  std::lock_guard lock(calls_mu);
  handler_installed = false;
}

}  // namespace

CallScope::CallScope() {
  {
    std::lock_guard lock(calls_mu);
    ++calls_in_progress;
  }
  handles_sigint_ = on_main_thread() && install_handler();
}

void CallScope::finish() {
  if (finished_) return;
  finished_ = true;
  bool seen = false;
  if (handles_sigint_ && handler_installed) {
    restore_python_handler();
    seen = sigint_seen.exchange(false);
  }
  {
    std::lock_guard lock(calls_mu);
    if (--calls_in_progress == 0 && platform::interruption_signal() != 0) platform::clear_interruption();
  }
  if (seen) {
    PyErr_SetInterruptEx(SIGINT);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

PythonRunsAgain::PythonRunsAgain() {
  if (!on_main_thread() || !handler_installed) return;
  restore_python_handler();
  lent_ = true;
  // One that came just before: Python's turn to raise it, in the callback.
  if (sigint_seen.exchange(false)) PyErr_SetInterruptEx(SIGINT);
}

PythonRunsAgain::~PythonRunsAgain() {
  // The program's handler as the callback left it is the one put back at the end.
  if (lent_) install_handler();
}

CallScope::~CallScope() {
  if (finished_) return;
  try {
    finish();
  } catch (...) {
    // Unwinding with the call's own error already.
  }
}

}  // namespace vorlane_python
