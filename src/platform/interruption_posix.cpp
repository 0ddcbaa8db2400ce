#include "platform/interruption.hpp"

#include <csignal>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace platform {

static_assert(kSignalHangUp == SIGHUP && kSignalInterrupt == SIGINT && kSignalTerminate == SIGTERM);

void interrupt_on_termination_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      // A signal the program was started with ignored (nohup, a background
      // job) stays ignored. It must stay out of the set: Linux hands a blocked
      // signal to sigwait even when its disposition is SIG_IGN.
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      sigaddset(&set, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (sigisemptyset(&set)) return;
    std::thread([set] {
      for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) == 0) request_interruption(signal);
      }
    }).detach();
  });
}

}  // namespace platform
