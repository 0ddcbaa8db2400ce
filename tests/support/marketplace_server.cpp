#include "support/marketplace_server.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/marketplace_pages.hpp"

namespace vorlane_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Names the browser may use for the imitation marketplace; the test browser
// ignores certificate errors anyway, other clients may check the names.
const char* kSubjectAltNames =
    "DNS:localhost,IP:127.0.0.1,IP:::1,"
    "DNS:amazon.com,DNS:*.amazon.com,DNS:amazon.ca,DNS:*.amazon.ca,"
    "DNS:amazon.com.mx,DNS:*.amazon.com.mx,DNS:amazon.com.br,DNS:*.amazon.com.br,"
    "DNS:amazon.co.uk,DNS:*.amazon.co.uk,DNS:amazon.de,DNS:*.amazon.de,"
    "DNS:amazon.fr,DNS:*.amazon.fr,DNS:amazon.it,DNS:*.amazon.it,"
    "DNS:amazon.es,DNS:*.amazon.es,DNS:amazon.nl,DNS:*.amazon.nl,"
    "DNS:amazon.se,DNS:*.amazon.se,DNS:amazon.pl,DNS:*.amazon.pl,"
    "DNS:amazon.com.be,DNS:*.amazon.com.be,DNS:amazon.com.tr,DNS:*.amazon.com.tr,"
    "DNS:amazon.ae,DNS:*.amazon.ae,DNS:amazon.sa,DNS:*.amazon.sa,DNS:amazon.eg,DNS:*.amazon.eg,"
    "DNS:amazon.in,DNS:*.amazon.in,DNS:amazon.co.jp,DNS:*.amazon.co.jp,"
    "DNS:amazon.sg,DNS:*.amazon.sg,DNS:amazon.com.au,DNS:*.amazon.com.au,"
    "DNS:amazon.cn,DNS:*.amazon.cn,DNS:amazon-adsystem.com,DNS:*.amazon-adsystem.com,"
    "DNS:example.org,DNS:*.example.org,DNS:example.com,DNS:*.example.com";

struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

[[noreturn]] void openssl_failure(const char* what) {
  throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// One EC P-256 key and self-signed certificate per test process.
const KeyAndCert& test_certificate() {
  static const KeyAndCert made = [] {
    KeyAndCert kc;
    kc.key = EVP_EC_gen("P-256");
    if (!kc.key) openssl_failure("EVP_EC_gen");
    kc.cert = X509_new();
    if (!kc.cert) openssl_failure("X509_new");
    X509_set_version(kc.cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(kc.cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(kc.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(kc.cert), 30L * 24 * 3600);
    X509_set_pubkey(kc.cert, kc.key);
    X509_NAME* name = X509_get_subject_name(kc.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("vorlane test marketplace"), -1, -1, 0);
    X509_set_issuer_name(kc.cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, kc.cert, kc.cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, kSubjectAltNames},
                              std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_ext_key_usage, "serverAuth"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (!ext) openssl_failure("X509V3_EXT_conf_nid");
      X509_add_ext(kc.cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (!X509_sign(kc.cert, kc.key, EVP_sha256())) openssl_failure("X509_sign");
    return kc;  // kept for the life of the process
  }();
  return made;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct ServerCore {
  MarketplaceServer::Options options;
  ssl::context ssl_ctx{ssl::context::tls_server};
  asio::io_context ioc;  // after ssl_ctx: destroyed first, with every pending session
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<ReceivedRequest> received;
  std::vector<std::pair<std::string, Handler>> handlers;

  void record(const ReceivedRequest& request) {
    {
      std::lock_guard lock(mu);
      received.push_back(request);
    }
    arrived.notify_all();
  }

  Response respond(const ReceivedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if (it->first == request.path) {
          handler = it->second;
          break;
        }
      }
    }
    try {
      if (handler) return handler(request);
      if (options.builtin_pages) {
        if (auto page = builtin_page(request)) return *page;
      }
      Response r;
      r.status = 404;
      r.content_type = "text/plain; charset=utf-8";
      r.body = "not found";
      return r;
    } catch (const std::exception& e) {
      Response r;
      r.status = 500;
      r.content_type = "text/plain; charset=utf-8";
      r.body = std::string("handler failed: ") + e.what();
      return r;
    }
  }

  void accept();
};

// One connection: reads requests one after another (keep-alive), records each,
// and answers it, after a timer when the answer is delayed. Every wait is
// asynchronous, so a slow or unanswered request holds up only its own connection.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(ServerCore& server, Stream stream, bool tls)
      : server_(server), stream_(std::move(stream)), timer_(stream_.get_executor()), tls_(tls) {}

  void start() {
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    } else {
      read();
    }
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(256 * 1024 * 1024);
    parser_->header_limit(1024 * 1024);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->on_request();
                     });
  }

  void on_request() {
    auto& req = parser_->get();
    ReceivedRequest rr;
    rr.method = std::string(req.method_string());
    rr.target = std::string(req.target());
    rr.path = rr.target.substr(0, rr.target.find('?'));
    rr.tls = tls_;
    for (const auto& field : req) {
      std::string name = lower(std::string(field.name_string()));
      auto [it, inserted] = rr.headers.emplace(name, std::string(field.value()));
      if (!inserted) it->second += (name == "cookie" ? "; " : ", ") + std::string(field.value());
    }
    if (auto it = rr.headers.find("host"); it != rr.headers.end()) rr.host = lower(it->second);
    rr.body = req.body();
    keep_alive_ = req.keep_alive();
    server_.record(rr);
    Response answer = server_.respond(rr);
    if (answer.never_answer) {
      hold_open();
      return;
    }
    build(answer);
    if (answer.delay_ms > 0) {
      timer_.expires_after(std::chrono::milliseconds(answer.delay_ms));
      timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->write();
      });
    } else {
      write();
    }
  }

  void build(const Response& answer) {
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(answer.status));
    res_.set(http::field::server, "vorlane-test-marketplace");
    res_.set(http::field::content_type, answer.content_type);
    bool cache_set = false;
    for (const auto& [name, value] : answer.headers) {
      res_.insert(name, value);
      if (lower(name) == "cache-control") cache_set = true;
    }
    if (!cache_set) res_.set(http::field::cache_control, "no-store");
    res_.body() = answer.body;
    res_.keep_alive(keep_alive_);
    res_.prepare_payload();
  }

  void write() {
    http::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (self->keep_alive_) self->read();
      else self->close();
    });
  }

  // Keeps the connection (and this session) alive until the peer goes away or
  // the server stops, without ever answering.
  void hold_open() {
    stream_.async_read_some(asio::buffer(sink_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->hold_open();
    });
  }

  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  ServerCore& server_;
  Stream stream_;
  asio::steady_timer timer_;
  bool tls_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  bool keep_alive_ = true;
  char sink_[1024];
};

}  // namespace

struct MarketplaceServer::Impl : ServerCore {};

void ServerCore::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    } else {
      socket.set_option(tcp::no_delay(true), ec);
      if (options.https) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            *this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), ssl_ctx), true)
            ->start();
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
  if (options.https) {
    const auto& kc = test_certificate();
    SSL_CTX* ctx = impl_->ssl_ctx.native_handle();
    if (SSL_CTX_use_certificate(ctx, kc.cert) != 1 || SSL_CTX_use_PrivateKey(ctx, kc.key) != 1)
      throw std::runtime_error("test certificate: cannot load into the TLS context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  for (int i = 0; i < 4; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

MarketplaceServer::~MarketplaceServer() {
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  // Pending sessions are destroyed with the io_context, closing their sockets.
}

int MarketplaceServer::port() const { return impl_->port; }

std::string MarketplaceServer::origin(const std::string& host) const {
  return std::string(impl_->options.https ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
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
