#pragma once
// Ctrl-C during a native call.
//
// A call runs with the GIL released, so Python's own SIGINT handler, which
// only sets a flag for the main thread's next bytecode, would not be seen
// until the call ends. While a call made on the main thread runs, a C-level
// SIGINT handler stands in for Python's: it only writes to a pipe (async-signal
// safe), and a watcher thread turns that into platform::request_interruption,
// which makes the call's waits throw at once so it unwinds through its cleanup.
// When the call is over, Python's handler is put back and the signal handed
// to it (PyErr_SetInterruptEx), so the caller sees the KeyboardInterrupt that
// handler raises, or whatever else the program made of SIGINT.
//
// Python code that runs inside a call (on_captured) has Python's handler back
// for its time (PythonRunsAgain); a page call it makes is a call of its own.
//
// Calls made on other threads leave SIGINT to Python: Ctrl-C then interrupts
// the main thread as usual and those calls run on. The C++ interruption is
// process-wide: a Ctrl-C during a main-thread call also ends calls running at
// that time on other threads, each with KeyboardInterrupt.

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vorlane_python {

// One native call, from start to end; made and destroyed with the GIL held.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // Puts Python's handler back and, when SIGINT came during the call, hands it
  // to Python: throws py::error_already_set when its handler raises.
  void finish();

 private:
  bool handles_sigint_ = false;
  bool finished_ = false;
};

// While Python code runs inside a call (on_captured), SIGINT is Python's own
// again, so Ctrl-C raises KeyboardInterrupt in that code as anywhere else.
// Made and destroyed with the GIL held, on the call's thread.
class PythonRunsAgain {
 public:
  PythonRunsAgain();
  ~PythonRunsAgain();
  PythonRunsAgain(const PythonRunsAgain&) = delete;
  PythonRunsAgain& operator=(const PythonRunsAgain&) = delete;

 private:
  bool lent_ = false;
};

}  // namespace vorlane_python
