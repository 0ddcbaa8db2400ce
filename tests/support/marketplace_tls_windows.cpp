// The imitation marketplace's TLS side on Windows. There is no OpenSSL for
// mingw, so TLS is ended by a Linux helper (vorlane-tls-front, from the Linux
// build; Wine starts Linux programs too): it listens with the certificate made
// at its start-up and pipes each connection's decrypted bytes to this process's
// plain port, one connection for one, so keep-alive, delays and unanswered
// requests behave as in process. The helper exits when its control connection
// to this process closes, which it does when the server goes or the process dies.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/read_until.hpp>
#include "support/marketplace_server_core.hpp"
#include "support/windows_host.hpp"

namespace vorlane_test::marketplace_detail {
namespace {

const char* kFrontVariable = "VORLANE_TLS_FRONT";

struct Front {
  asio::io_context ioc;
  tcp::socket control{ioc};  // destroyed first: the helper sees EOF and exits
};

// The helper's Unix path as Windows names it (the Unix root is drive Z:).
std::string windows_path_of(std::string unix_path) {
  if (unix_path.empty() || unix_path.front() != '/') return unix_path;
  for (auto& c : unix_path)
    if (c == '/') c = '\\';
  return "Z:" + unix_path;
}

void launch(const std::string& program, int control_port, int backend_port) {
  try {
    windows_detail::start_unwaited({windows_detail::wide(windows_path_of(program)), std::to_wstring(control_port),
                                    std::to_wstring(backend_port)});
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot start the TLS front " + program + ": " + e.what());
  }
}

// Runs `ioc` until `done` or the time is up.
void run_until(asio::io_context& ioc, const bool& done, std::chrono::seconds limit) {
  ioc.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(std::chrono::milliseconds(100));
}

}  // namespace

void start_tls(ServerCore& server) {
  const char* program = std::getenv(kFrontVariable);
  if (!program || !*program)
    throw std::runtime_error(std::string("HTTPS test server: set ") + kFrontVariable +
                             " to the Linux build's vorlane-tls-front (scripts/test-windows does)");
  auto front = std::make_shared<Front>();
  tcp::acceptor control(front->ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  launch(program, control.local_endpoint().port(), server.port);

  bool accepted = false;
  beast::error_code ec;
  control.async_accept(front->control, [&](beast::error_code e) {
    ec = e;
    accepted = true;
  });
  run_until(front->ioc, accepted, std::chrono::seconds(30));
  if (!accepted || ec) throw std::runtime_error("the TLS front " + std::string(program) + " did not connect back");

  // Its first line: "port=N", where it listens with TLS.
  std::string line;
  bool read = false;
  asio::async_read_until(front->control, asio::dynamic_buffer(line), '\n', [&](beast::error_code e, std::size_t) {
    ec = e;
    read = true;
  });
  run_until(front->ioc, read, std::chrono::seconds(30));
  if (!read || ec || line.rfind("port=", 0) != 0)
    throw std::runtime_error("the TLS front " + std::string(program) + " did not give its port");
  server.public_port = std::stoi(line.substr(5));
  server.tls_state = front;
}

// Only the front connects to this port: every request here came over TLS.
void serve_tls(ServerCore& server, tcp::socket socket) {
  std::make_shared<Session<beast::tcp_stream>>(server, beast::tcp_stream(std::move(socket)), true)->start();
}

}  // namespace vorlane_test::marketplace_detail
