#pragma once
// Inside the test browser support (test_browser.cpp): what each platform does
// its own way. PIDs are the browser's Linux PIDs on both: under Wine the
// browser is still a Linux process, seen through /proc (Z:\proc).

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/test_browser.hpp"

namespace vorlane_test::browser_detail {

// Starts the wrapper with `args` (args[0] is the wrapper) in a process group
// of its own, without the LaunchedBrowserWatch variables; returns its PID.
pid_t spawn(const std::vector<std::string>& args);
// True once the process started by spawn() has exited (and is reaped).
bool has_exited(pid_t pid);
// SIGKILL to the group `pid` leads and to `pid`, then reaps it.
void kill_and_reap(pid_t pid);
// SIGKILL to one process, or to a group when `target` is negative.
void send_kill(pid_t target);
// A file of /proc/PID/... (`relative` is "PID/stat"...); empty when gone.
std::string read_proc_file(const std::string& relative);
// The PIDs listed in /proc.
std::vector<pid_t> proc_pids();
// False when the group certainly has no process left.
bool group_may_exist(pid_t pgid);

// The answer in `raw`, the bytes read so far of a plain HTTP/1.1 response,
// once its Content-Length is all there, or at the end of the stream
// (`ended`) when it has no length; nothing while incomplete or malformed.
// (The DevTools server may keep the connection open: read by Content-Length.)
std::optional<LocalHttpAnswer> parse_local_http_answer(const std::string& raw, bool ended);

}  // namespace vorlane_test::browser_detail
