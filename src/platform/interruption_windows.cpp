#include "platform/interruption.hpp"

#include <windows.h>

#include <mutex>

namespace platform {
namespace {

// Runs on a thread the system starts for each console event.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      request_interruption(kSignalInterrupt);
      return TRUE;
    case CTRL_BREAK_EVENT:
      request_interruption(kSignalTerminate);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      request_interruption(kSignalHangUp);
      // Returning would end the process at once: held here, the command has
      // the system's few seconds to unwind, and its exit ends this thread too.
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// A program started with Ctrl-C ignored (a new process group) keeps ignoring
// it, as a POSIX program started with SIGINT ignored does: only the handler is added.
void interrupt_on_termination_signals() {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(on_console_event, TRUE); });
}

}  // namespace platform
