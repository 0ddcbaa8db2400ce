#include "platform/wakeup.hpp"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace platform {
namespace {

SOCKET as_socket(NativeSocket socket) { return static_cast<SOCKET>(socket); }

// Once per process, before the first socket of ours (Asio starts its own too;
// the calls are counted, and a process never needs to undo them).
void start_winsock() {
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) throw std::runtime_error("WSAStartup failed: " + std::to_string(started));
}

}  // namespace

// A loopback UDP socket connected to itself: a datagram from any thread makes
// it readable until the loop drains it. WSAPoll waits on sockets only, and
// Windows has no eventfd; being connected, it takes datagrams from itself only.
LoopWakeup::LoopWakeup() {
  start_winsock();
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw std::runtime_error("wake-up socket failed: " + std::to_string(::WSAGetLastError()));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  u_long non_blocking = 1;
  auto* a = reinterpret_cast<sockaddr*>(&address);
  if (::bind(s, a, sizeof address) != 0 || ::getsockname(s, a, &length) != 0 || ::connect(s, a, sizeof address) != 0 ||
      ::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    const int error = ::WSAGetLastError();
    ::closesocket(s);
    throw std::runtime_error("wake-up socket failed: " + std::to_string(error));
  }
  handle_ = static_cast<NativeSocket>(s);
}

LoopWakeup::~LoopWakeup() { ::closesocket(as_socket(handle_)); }

void LoopWakeup::wake() {
  // A full queue is a wake-up already pending.
  const char one = 1;
  ::send(as_socket(handle_), &one, 1, 0);
}

bool LoopWakeup::wait(NativeSocket socket, bool watch_socket, std::optional<std::chrono::nanoseconds> timeout) {
  WSAPOLLFD fds[2] = {{as_socket(handle_), POLLRDNORM, 0}, {as_socket(socket), POLLRDNORM, 0}};
  INT ms = -1;
  if (timeout) {
    // Rounded up: a wait shorter than asked would come back to wait again.
    const auto rounded = std::chrono::ceil<std::chrono::milliseconds>(std::max(*timeout, std::chrono::nanoseconds::zero()));
    ms = rounded.count() > INT_MAX ? INT_MAX : static_cast<INT>(rounded.count());
  }
  const int ready = ::WSAPoll(fds, watch_socket ? 2 : 1, ms);
  // A failed wait (the socket no longer one) is the socket's to report: the read says why.
  if (ready == SOCKET_ERROR) return watch_socket;
  if (ready == 0) return false;
  if (fds[0].revents & POLLRDNORM) {
    char drained[64];
    while (::recv(as_socket(handle_), drained, sizeof drained, 0) > 0) {
    }
  }
  return watch_socket && fds[1].revents != 0;
}

void cut_socket(NativeSocket socket) {
  if (as_socket(socket) == INVALID_SOCKET) return;  // never opened: nothing to end (and -1 is a pseudo-handle)
  ::shutdown(as_socket(socket), SD_BOTH);
  // A receive already blocked is not ended by shutdown alone; cancelling the
  // socket's I/O ends it (the blocking calls wait on I/O of their own).
  ::CancelIoEx(reinterpret_cast<HANDLE>(as_socket(socket)), nullptr);
}

}  // namespace platform
