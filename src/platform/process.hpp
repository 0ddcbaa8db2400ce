#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// How a child process ended.
struct ExitStatus {
  bool signaled = false;  // killed by signal `number`, else exited with code `number`
  int number = 0;         // on Windows the exit code, never a signal
  bool known = true;      // false when someone else reaped it and the status is lost
};

// A child the system cannot follow by handle (platform/child_tracker.hpp).
class ForeignChild;

// A program this process started, a direct child of it. While the handle holds
// it, its PID cannot be reused (on POSIX an exited child stays a zombie until
// reaped here; on Windows the process handle keeps it), so stopping it by PID
// is safe. Once the handle is gone, a child still running keeps running on its
// own, also after this process exits, and never lingers as a zombie.
class ChildProcess {
 public:
  explicit ChildProcess(int pid);
  ChildProcess(int pid, void* handle);
  explicit ChildProcess(std::unique_ptr<ForeignChild> foreign);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The process id, as the program itself sees it; 0 when unknown.
  int pid() const;
  // Never blocks: the exit status once the child has exited (reaping it), else nullopt.
  std::optional<ExitStatus> poll();
  // Asks the child to end (SIGTERM). Windows has no such request for a program
  // without a console: there it ends it at once, as kill does.
  void stop();
  // Ends the child at once (SIGKILL; TerminateProcess on Windows).
  void kill();

 private:
  void release() noexcept;

  int pid_ = -1;
  void* handle_ = nullptr;  // the process handle on Windows
  std::unique_ptr<ForeignChild> foreign_;
  std::optional<ExitStatus> exited_;
};

// Starts argv[0] with argv as a direct child process, without a shell, in a
// session of its own: standard input, output and error on the null device;
// environment and working directory inherited. On Windows the program gets no
// console and is outside the tool's console group and (where allowed) job, so
// neither a Ctrl-C nor closing the console ends it. Throws std::system_error
// when the program cannot be executed (missing, a directory, not executable).
// A start that comes back without a process handle (the system ran the
// program outside its process table) is followed by the installed child
// tracker (platform/child_tracker.hpp); without one its id is 0 and it is
// never seen to exit.
ChildProcess start_process(const std::vector<std::string>& argv);

// One argument as Windows programs parse their command line (the C runtime's
// rules): quoted when it holds white space or a quote, or is empty; quotes
// escaped, and backslashes doubled where they come before a quote.
std::string quote_windows_argument(std::string_view argument);
// argv as one Windows command line, each argument quoted as above.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace platform
