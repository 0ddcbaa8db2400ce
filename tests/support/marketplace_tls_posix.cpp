// The imitation marketplace's TLS side on Linux: in this process, with the
// certificate made at start-up.
#include <memory>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "support/marketplace_server_core.hpp"
#include "support/test_certificate.hpp"

namespace vorlane_test::marketplace_detail {

namespace ssl = asio::ssl;

void start_tls(ServerCore& server) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  use_test_certificate(ctx->native_handle());
  server.tls_state = ctx;
}

void serve_tls(ServerCore& server, tcp::socket socket) {
  using Stream = beast::ssl_stream<beast::tcp_stream>;
  auto& ctx = *std::static_pointer_cast<ssl::context>(server.tls_state);
  auto session = std::make_shared<Session<Stream>>(server, Stream(beast::tcp_stream(std::move(socket)), ctx), true);
  session->stream().async_handshake(ssl::stream_base::server, [session](beast::error_code ec) {
    if (!ec) session->start();
  });
}

}  // namespace vorlane_test::marketplace_detail
