#pragma once
// Runs a piece of a test in a forked child, optionally as an unprivileged
// user. The tests run as root, and root ignores file modes: a file "the
// process cannot read" only exists for a process that is not root.
//
// Fork only while the test process has a single thread (no server, no
// browser harness running), so the child inherits no half-held lock.

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace vorlane_fault {

// nobody/nogroup on Debian.
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

inline bool running_as_root() { return ::geteuid() == 0; }

// As root: that owner and mode (the dropped child is then "other" to root's
// files). Otherwise only the mode: the child is this same user, so the mode
// must deny the owner too, and it does (modes bind every user but root).
inline void set_owner_and_mode(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  if (running_as_root()) ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct ChildOptions {
  // Honoured only as root; any other user is unprivileged already.
  bool drop_privileges = false;
  // RLIMIT_FSIZE for the child (0: unchanged): writes past it fail with EFBIG.
  rlim_t file_size_limit = 0;
  std::chrono::milliseconds timeout{60000};
};

// The child's exit code: 0 when `body` returned true, 1 when it returned
// false, 2 when it threw, 3 when privileges could not be dropped; -1 when it
// was killed for outliving the timeout or died by a signal.
inline int run_in_child(const ChildOptions& options, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (options.file_size_limit > 0) {
      std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of killing us
      rlimit limit{options.file_size_limit, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    }
    if (options.drop_privileges && running_as_root()) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivilegedGid, kUnprivilegedGid, kUnprivilegedGid) != 0 ||
          ::setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0)
        ::_exit(3);
    }
    int code = 2;
    try {
      code = body() ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  const auto until = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the child outlived " << options.timeout.count() << " ms";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vorlane_fault
