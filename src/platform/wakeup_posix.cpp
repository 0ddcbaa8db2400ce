#include "platform/wakeup.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace platform {

// An eventfd: a write from any thread makes it readable until the loop reads it.
LoopWakeup::LoopWakeup() : handle_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (handle_ < 0) throw std::runtime_error("eventfd failed");
}

LoopWakeup::~LoopWakeup() { ::close(static_cast<int>(handle_)); }

void LoopWakeup::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(static_cast<int>(handle_), &one, sizeof one);
}

bool LoopWakeup::wait(NativeSocket socket, bool watch_socket, std::optional<std::chrono::nanoseconds> timeout) {
  pollfd fds[2] = {{static_cast<int>(handle_), POLLIN, 0}, {static_cast<int>(socket), POLLIN, 0}};
  timespec ts{};
  if (timeout) {
    const auto ns = std::max<std::chrono::nanoseconds::rep>(0, timeout->count());
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  const int ready = ::ppoll(fds, watch_socket ? 2 : 1, timeout ? &ts : nullptr, nullptr);
  if (ready <= 0) return false;  // time-out or a signal
  if (fds[0].revents & POLLIN) {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(static_cast<int>(handle_), &count, sizeof count);
  }
  return watch_socket && fds[1].revents != 0;
}

void cut_socket(NativeSocket socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

}  // namespace platform
