// The Windows stand-in: Ctrl-C comes as a console event, on a thread the
// system starts for it. The handler added last is asked first: while it is in
// place it takes the event (the C runtime's SIGINT, which is Python's handler,
// is not called) and hands it on. Ctrl-Break and closing the console stay
// the program's.
#include "sigint_stand_in.hpp"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace vorlane_python::sigint {
namespace {

std::atomic<bool> seen{false};

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  seen.store(true);
  sigint_came();
  return TRUE;
}

}  // namespace

bool install() {
  // The program's SIGINT handler as the C runtime holds it, put straight back.
  const auto program = std::signal(SIGINT, SIG_DFL);
  std::signal(SIGINT, program);
  if (program == SIG_IGN || program == SIG_DFL || program == SIG_ERR) return false;
  seen.store(false);
  return ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

void restore() { ::SetConsoleCtrlHandler(on_console_event, FALSE); }

bool take_seen() { return seen.exchange(false); }

}  // namespace vorlane_python::sigint
