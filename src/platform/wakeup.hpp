#pragma once
// What a socket loop blocks on: its socket, a wake-up from another thread,
// or a time-out; and the cut that ends the loop's blocked read or write from
// another thread. One form per platform (wakeup_posix.cpp, wakeup_windows.cpp).

#include <chrono>
#include <cstdint>
#include <optional>

namespace platform {

// A socket's native handle, wide enough for every platform's (an int, a SOCKET).
using NativeSocket = std::intptr_t;

class LoopWakeup {
 public:
  // Throws std::runtime_error when the system gives no wake-up.
  LoopWakeup();
  ~LoopWakeup();
  LoopWakeup(const LoopWakeup&) = delete;
  LoopWakeup& operator=(const LoopWakeup&) = delete;

  // Any thread: the wait in progress, or else the next one, returns at once.
  // Wake-ups before a wait fold into one.
  void wake();
  // Blocks until a wake-up, `timeout` (none: no limit), or, when `watch_socket`,
  // until `socket` has something to read (data, its end, an error). True when
  // the socket is what ended the wait. A signal may end it early too.
  bool wait(NativeSocket socket, bool watch_socket, std::optional<std::chrono::nanoseconds> timeout);

 private:
  NativeSocket handle_;
};

// Ends any read or write on `socket` that another thread is blocked in, and
// every later one, without closing it: its number stays taken until the
// owner closes it, so nothing else can reuse it meanwhile.
void cut_socket(NativeSocket socket);

}  // namespace platform
