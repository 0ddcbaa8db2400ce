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
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
    // A signal the program was started with ignored (nohup, a background job)
    // stays ignored: the system discards it before sigwait could see it.
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) == 0) request_interruption(signal);
      }
    }).detach();
  });
}

}  // namespace platform
