#pragma once
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// How a child process ended.
struct ExitStatus {
  bool signaled = false;  // killed by signal `number`, else exited with code `number`
  int number = 0;
  bool known = true;      // false when someone else reaped it and the status is lost
};

// A program this process started, a direct child of it. While the handle holds
// it, its PID cannot be reused (an exited child stays a zombie until reaped
// here), so signalling it by PID is safe. Once the handle is gone, a child still
// running is reaped in the background when it exits: it never lingers as a
// zombie, and it keeps running on its own, also after this process exits.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Never blocks: the exit status once the child has exited (reaping it), else nullopt.
  std::optional<ExitStatus> poll();
  // Sends `signal` while the child has not been reaped; afterwards does nothing.
  void signal(int signal);

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> exited_;
};

// Starts argv[0] with argv as a direct child process, without a shell, in a
// session of its own: standard input, output and error on the null device;
// environment and working directory inherited. Throws std::system_error when
// the program cannot be executed (missing, a directory, not executable).
ChildProcess start_process(const std::vector<std::string>& argv);

}  // namespace platform
