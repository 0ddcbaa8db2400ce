#include <fcntl.h>
#include <poll.h>

#include "support/socket_wait.hpp"

namespace vorlane_test {
namespace {

int wait_on(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace

int wait_readable(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout) {
  return wait_on(socket.native_handle(), timeout);
}
int wait_readable(boost::asio::ip::tcp::acceptor& acceptor, std::chrono::milliseconds timeout) {
  return wait_on(acceptor.native_handle(), timeout);
}

void keep_from_children(boost::asio::ip::tcp::socket& socket) { ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC); }
void keep_from_children(boost::asio::ip::tcp::acceptor& acceptor) {
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
}

}  // namespace vorlane_test
