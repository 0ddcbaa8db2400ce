#include "platform/process.hpp"
#include "platform/child_tracker.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

// Candidate paths for argv[0]: itself when it holds a "/", else each $PATH entry.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string search = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto colon = search.find(':', start);
    std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

void write_errno(int fd, int error) {
  while (::write(fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
}

// Closes every descriptor from `from` up, except `keep`. Async-signal-safe.
void close_from(int from, int keep, long open_max) {
#ifdef SYS_close_range
  if (keep >= from) {
    if ((keep == from || ::syscall(SYS_close_range, from, keep - 1, 0) == 0) &&
        ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0)
      return;
  } else if (::syscall(SYS_close_range, from, ~0U, 0) == 0) {
    return;
  }
#endif
  for (long fd = from; fd < open_max; ++fd)
    if (fd != keep) ::close(static_cast<int>(fd));
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), foreign_(std::move(other.foreign_)), exited_(other.exited_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();  // hands a running child to the background reaper
    pid_ = other.pid_;
    foreign_ = std::move(other.foreign_);
    exited_ = other.exited_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  if (pid_ <= 0 || exited_) return;
  // Still running, or exited and not yet reaped: a thread of its own waits for
  // it, so it never stays a zombie while this process lives. When this process
  // exits first, the child is adopted by init (or the nearest subreaper).
  try {
    std::thread([pid = pid_] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is reaped when this process exits.
  }
  pid_ = -1;
}

std::optional<ExitStatus> ChildProcess::poll() {
  if (exited_) return exited_;
  if (foreign_) {
    exited_ = foreign_->poll();
    return exited_;
  }
  if (pid_ <= 0) return exited_;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return std::nullopt;
  if (got < 0) {
    // ECHILD: reaped elsewhere (SIGCHLD ignored, or another waiter); it is gone.
    exited_ = ExitStatus{.known = false};
  } else if (WIFSIGNALED(status)) {
    exited_ = ExitStatus{.signaled = true, .number = WTERMSIG(status)};
  } else if (WIFEXITED(status)) {
    exited_ = ExitStatus{.signaled = false, .number = WEXITSTATUS(status)};
  } else {
    return std::nullopt;  // stopped or continued: still there
  }
  return exited_;
}

// Only while not reaped: afterwards the PID may be someone else's.
void ChildProcess::stop() {
  if (foreign_ && !exited_) foreign_->stop();
  if (pid_ > 0 && !exited_) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
  if (foreign_ && !exited_) foreign_->kill();
  if (pid_ > 0 && !exited_) ::kill(pid_, SIGKILL);
}

ChildProcess start_process(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty())
    throw std::system_error(ENOENT, std::generic_category(), "no program to start");

  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  const std::vector<std::string> candidates = exec_candidates(argv[0]);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  char** env = environ;
  const long open_max = [] {
    const long n = ::sysconf(_SC_OPEN_MAX);
    return n > 0 ? n : 1024;
  }();

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open /dev/null");
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(null_fd);
    throw std::system_error(error, std::generic_category(), "cannot create a pipe");
  }

  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(null_fd);
    ::close(report[0]);
    ::close(report[1]);
    throw std::system_error(error, std::generic_category(), "cannot fork");
  }

  if (child == 0) {
    ::close(report[0]);
    // A session of its own: the terminal's Ctrl-C and hang-up, meant for us,
    // never reach a browser the person may still be logged in to; nor does it
    // read our terminal.
    ::setsid();
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    if (null_fd <= STDERR_FILENO) ::fcntl(null_fd, F_SETFD, 0);
    // The program gets no descriptor of ours beyond the standard three; the
    // report pipe closes on exec by itself.
    close_from(3, report[1], open_max);
    // Signal state suited to a fresh program, not the one our threads use.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Like a shell: the first found-but-unusable file beats "not found" further on.
    int error = 0;
    for (const auto& candidate : candidates) {
      ::execve(candidate.c_str(), args.data(), env);
      if (error == 0 && ((errno != ENOENT && errno != ENOTDIR) || candidates.size() == 1)) error = errno;
    }
    write_errno(report[1], error != 0 ? error : ENOENT);
    ::_exit(127);
  }

  ::close(report[1]);
  ::close(null_fd);

  // The pipe closes without a word when the exec succeeds.
  int child_error = 0;
  std::size_t got = 0;
  char* into = reinterpret_cast<char*>(&child_error);
  for (;;) {
    const ssize_t n = ::read(report[0], into + got, sizeof child_error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof child_error) break;
  }
  ::close(report[0]);

  if (got == sizeof child_error) {
    // The child exits right after its report; reaped now, not in the background.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(child_error, std::generic_category(), "cannot execute " + argv[0]);
  }
  return ChildProcess(child);
}

}  // namespace platform
