#pragma once
// A bounded wait on a test's own loopback socket, so a thread serving it can
// look up now and then to see whether it should stop (Asio's blocking calls
// take no time limit).

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace vorlane_test {

// Until `socket` has something to read (bytes, its end, an error) or, for an
// acceptor, a connection to accept: 1 when it has, 0 after `timeout`, -1 on failure.
int wait_readable(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout);
int wait_readable(boost::asio::ip::tcp::acceptor& acceptor, std::chrono::milliseconds timeout);

// The socket stays out of the processes a test starts (a child holding one
// would keep a connection open past its close).
void keep_from_children(boost::asio::ip::tcp::socket& socket);
void keep_from_children(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace vorlane_test
