#include "support/marketplace_server.hpp"

#include <stdexcept>

#include "support/marketplace_server_core.hpp"

namespace vorlane_test {

using namespace marketplace_detail;

struct MarketplaceServer::Impl : ServerCore {};

void ServerCore::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    } else {
      socket.set_option(tcp::no_delay(true), ec);
      if (options.https) {
        serve_tls(*this, std::move(socket));
      } else {
        std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)), false)->start();
      }
    }
    accept();
  });
}

MarketplaceServer::MarketplaceServer() : MarketplaceServer(Options{}) {}

MarketplaceServer::MarketplaceServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->public_port = impl_->port;
  impl_->accept();
  for (int i = 0; i < 4; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
  if (options.https) {
    try {
      start_tls(*impl_);
    } catch (...) {
      impl_->ioc.stop();
      for (auto& t : impl_->threads) t.join();
      throw;
    }
  }
}

MarketplaceServer::~MarketplaceServer() {
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  // Pending sessions are destroyed with the io_context, closing their sockets.
}

int MarketplaceServer::port() const { return impl_->public_port; }

std::string MarketplaceServer::origin(const std::string& host) const {
  return std::string(impl_->options.https ? "https://" : "http://") + host + ":" + std::to_string(impl_->public_port);
}

void MarketplaceServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.emplace_back(path, std::move(handler));
}

void MarketplaceServer::serve(const std::string& path, Response response) {
  handle(path, [response = std::move(response)](const ReceivedRequest&) { return response; });
}

std::vector<ReceivedRequest> MarketplaceServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<ReceivedRequest> MarketplaceServer::requests_with_path_prefix(const std::string& prefix) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ReceivedRequest> out;
  for (const auto& r : impl_->received)
    if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

bool MarketplaceServer::wait_for_request(const std::string& path_prefix, std::chrono::milliseconds timeout) const {
  return wait_for_requests(path_prefix, 1, timeout);
}

bool MarketplaceServer::wait_for_requests(const std::string& path_prefix, size_t count,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& r : impl_->received)
      if (r.path.rfind(path_prefix, 0) == 0 && ++n >= count) return true;
    return false;
  });
}

bool MarketplaceServer::wait_for(const std::function<bool(const ReceivedRequest&)>& match,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  size_t checked = 0;  // each request is matched once, however often the waiter wakes
  return impl_->arrived.wait_for(lock, timeout, [&] {
    if (checked > impl_->received.size()) checked = 0;  // cleared meanwhile
    for (; checked < impl_->received.size(); ++checked)
      if (match(impl_->received[checked])) return true;
    return false;
  });
}

void MarketplaceServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->received.clear();
}

}  // namespace vorlane_test
