#include "interrupt.hpp"

#include <csignal>
#include <mutex>

#include "platform/interruption.hpp"
#include "sigint_stand_in.hpp"

namespace vorlane_python {
namespace {

// Calls in progress on any thread; the interruption a Ctrl-C requested is
// forgotten once none is left that could still be unwinding from it.
std::mutex calls_mu;
int calls_in_progress = 0;
bool handler_installed = false;  // under calls_mu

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
  if (!sigint::install()) return false;
  std::lock_guard lock(calls_mu);
  handler_installed = true;
  return true;
}

void restore_python_handler() {
  sigint::restore();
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
    seen = sigint::take_seen();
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
  if (sigint::take_seen()) PyErr_SetInterruptEx(SIGINT);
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

void sigint::sigint_came() {
  // A signal that came as the call ended is Python's alone: a request now
  // would outlive the call and stop the next one at once.
  std::lock_guard lock(calls_mu);
  if (handler_installed) platform::request_interruption(SIGINT);
}

}  // namespace vorlane_python
