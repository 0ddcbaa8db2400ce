// vorlane-tls-front CONTROL_PORT BACKEND_PORT
//   The imitation marketplace's TLS side for Windows test runs (under Wine
//   there is no OpenSSL): connects to 127.0.0.1:CONTROL_PORT, listens with TLS
//   on a free port of 127.0.0.1 (the test certificate, made now), writes
//   "port=<N>\n" on the control connection, and pipes each TLS connection's
//   decrypted bytes to its own new connection to 127.0.0.1:BACKEND_PORT (the
//   marketplace's plain port) and back. Exits when the control connection closes.
#include <array>
#include <cstdlib>
#include <iostream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "support/test_certificate.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// One client connection and its backend connection. Each direction is copied
// until its reader sees the end; the end of the client's side half-closes the
// backend, the end of the backend's side closes the TLS stream.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(tcp::socket client, ssl::context& ctx, int backend_port)
      : client_(std::move(client), ctx), backend_(client_.get_executor()), backend_port_(backend_port) {}

  void start() {
    client_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->backend_.async_connect(tcp::endpoint(kLoopback, static_cast<unsigned short>(self->backend_port_)),
                                   [self](error_code ec) {
                                     if (ec) return self->close();
                                     self->backend_.set_option(tcp::no_delay(true), ec);
                                     self->client_to_backend();
                                     self->backend_to_client();
                                   });
    });
  }

 private:
  void client_to_backend() {
    client_.async_read_some(asio::buffer(up_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) {
        error_code ignored;
        self->backend_.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::async_write(self->backend_, asio::buffer(self->up_, n), [self](error_code ec, std::size_t) {
        if (ec) return self->close();
        self->client_to_backend();
      });
    });
  }

  void backend_to_client() {
    backend_.async_read_some(asio::buffer(down_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) {
        self->client_.async_shutdown([self](error_code) { self->close(); });
        return;
      }
      asio::async_write(self->client_, asio::buffer(self->down_, n), [self](error_code ec, std::size_t) {
        if (ec) return self->close();
        self->backend_to_client();
      });
    });
  }

  void close() {
    error_code ignored;
    client_.lowest_layer().close(ignored);
    backend_.close(ignored);
  }

  ssl::stream<tcp::socket> client_;
  tcp::socket backend_;
  int backend_port_;
  std::array<char, 16384> up_{};
  std::array<char, 16384> down_{};
};

void accept(tcp::acceptor& acceptor, ssl::context& ctx, int backend_port) {
  // A strand per connection: both directions of a tunnel touch its TLS stream.
  acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                        [&acceptor, &ctx, backend_port](error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Tunnel>(std::move(socket), ctx, backend_port)->start();
    }
    if (acceptor.is_open()) accept(acceptor, ctx, backend_port);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vorlane-tls-front CONTROL_PORT BACKEND_PORT\n";
    return 2;
  }
  const int control_port = std::atoi(argv[1]);
  const int backend_port = std::atoi(argv[2]);
  try {
    asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_server);
    vorlane_test::use_test_certificate(ctx.native_handle());

    tcp::socket control(ioc);
    control.connect(tcp::endpoint(kLoopback, static_cast<unsigned short>(control_port)));
    tcp::acceptor acceptor(ioc, tcp::endpoint(kLoopback, 0));
    const std::string line = "port=" + std::to_string(acceptor.local_endpoint().port()) + "\n";
    asio::write(control, asio::buffer(line));

    accept(acceptor, ctx, backend_port);
    char sink[256];
    std::function<void()> watch = [&] {
      control.async_read_some(asio::buffer(sink), [&](error_code ec, std::size_t) {
        if (ec) return ioc.stop();
        watch();
      });
    };
    watch();
    // Two threads: a slow TLS handshake must not hold up the other connections.
    std::thread second([&] { ioc.run(); });
    ioc.run();
    second.join();
  } catch (const std::exception& e) {
    std::cerr << "vorlane-tls-front: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
