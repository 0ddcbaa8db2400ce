#include <winsock2.h>
#include <windows.h>

#include "support/socket_wait.hpp"

namespace vorlane_test {
namespace {

int wait_on(SOCKET s, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  const int r = ::WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
  return r == SOCKET_ERROR ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace

int wait_readable(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout) {
  return wait_on(socket.native_handle(), timeout);
}
int wait_readable(boost::asio::ip::tcp::acceptor& acceptor, std::chrono::milliseconds timeout) {
  return wait_on(acceptor.native_handle(), timeout);
}

void keep_from_children(boost::asio::ip::tcp::socket& socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle())), HANDLE_FLAG_INHERIT, 0);
}
void keep_from_children(boost::asio::ip::tcp::acceptor& acceptor) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(acceptor.native_handle())), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace vorlane_test
