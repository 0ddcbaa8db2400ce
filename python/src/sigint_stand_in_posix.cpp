// The POSIX stand-in: a sigaction handler that only writes to a pipe (all an
// async-signal handler may do), read by a watcher thread.
#include "sigint_stand_in.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace vorlane_python::sigint {
namespace {

std::atomic<bool> seen{false};
int wake_pipe[2] = {-1, -1};
struct sigaction program_handler;  // main thread only

extern "C" void on_sigint(int) {
  const int saved = errno;
  seen.store(true);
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
      if (seen.load()) sigint_came();
    }
  }).detach();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  watcher_pid = ::getpid();
}

}  // namespace

bool install() {
  struct sigaction current;
  ::sigaction(SIGINT, nullptr, &current);
  const bool program_owns =
      (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);
  if (!program_owns) return false;
  start_watcher();
  struct sigaction ours = {};
  ours.sa_handler = on_sigint;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_RESTART;
  seen.store(false);
  ::sigaction(SIGINT, &ours, &program_handler);
  return true;
}

void restore() { ::sigaction(SIGINT, &program_handler, nullptr); }

bool take_seen() { return seen.exchange(false); }

}  // namespace vorlane_python::sigint
