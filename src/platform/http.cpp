#include "platform/http.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/url.hpp"

namespace platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Text that would let a URL add a header or break the request line.
bool has_unsafe_char(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

struct Target {
  std::string host;         // for resolving; brackets removed
  std::string port;         // service text for the resolver
  std::string host_header;  // the network location without user information
  std::string path;         // request target: path and query
  std::string shown;        // the URL for messages, without user information
};

Target parse_target(const std::string& url) {
  const UrlParts parts = split_url(url);
  if (parts.scheme != "http") throw std::invalid_argument("not a plain http:// URL (scheme \"" + parts.scheme + "\")");
  Target target;
  target.host = url_host(parts);
  const std::optional<int> port = url_port(parts);
  if (!parts.has_netloc || target.host.empty()) throw std::invalid_argument("no host in the URL");
  target.port = std::to_string(port.value_or(80));
  target.host_header = strip_userinfo(parts.netloc);
  target.path = parts.path.empty() ? "/" : parts.path;
  if (parts.has_query) target.path += "?" + parts.query;
  if (has_unsafe_char(target.host_header) || has_unsafe_char(target.path))
    throw std::invalid_argument("control characters or blanks in the URL");
  target.shown = "http://" + target.host_header + target.path;
  return target;
}

HttpRequestError request_error(const Target& target, const std::string& what) {
  return HttpRequestError("GET " + target.shown + ": " + what, {}, target.shown);
}

HttpRequestError timed_out_error(const Target& target) {
  return HttpRequestError("GET " + target.shown + ": timed out", {}, target.shown, true);
}

// With the system's error code, so that a caller can tell a refusal from a reset.
HttpRequestError request_error(const Target& target, const beast::error_code& ec) {
  std::error_code code;
  // As the portable condition where there is one: on Windows the C++
  // runtime's system category does not know Winsock's codes (10061 is a
  // refused connection), Boost's does.
  if (ec.category() == boost::system::system_category()) {
    const auto condition = ec.default_error_condition();
    code = condition.category() == boost::system::generic_category()
               ? std::error_code(condition.value(), std::generic_category())
               : std::error_code(ec.value(), std::system_category());
  }
  return HttpRequestError("GET " + target.shown + ": " + ec.message(), code, target.shown);
}

// Address literals at once; names on a helper thread that is not waited for
// past the deadline, since a name lookup cannot be cancelled.
std::vector<tcp::endpoint> resolve(const Target& target, std::chrono::steady_clock::time_point deadline) {
  const auto port = static_cast<unsigned short>(std::stoi(target.port));
  beast::error_code literal_error;
  const auto address = asio::ip::make_address(target.host, literal_error);
  if (!literal_error) return {tcp::endpoint(address, port)};

  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    beast::error_code error;
    std::vector<tcp::endpoint> endpoints;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host = target.host, service = target.port] {
    asio::io_context io;
    tcp::resolver resolver(io);
    beast::error_code error;
    const auto results = resolver.resolve(host, service, tcp::resolver::numeric_service, error);
    std::lock_guard lock(lookup->mutex);
    lookup->error = error;
    for (const auto& entry : results) lookup->endpoints.push_back(entry.endpoint());
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) throw timed_out_error(target);
  if (lookup->error) throw request_error(target, lookup->error);
  if (lookup->endpoints.empty()) throw request_error(target, "the host name has no address");
  return lookup->endpoints;
}

// One request on its own io_context, so the time-out can bound every phase at once.
class Exchange {
 public:
  Exchange(const Target& target, bool read_body, std::chrono::milliseconds body_timeout)
      : target_(target), read_body_(read_body), body_timeout_(body_timeout) {
    parser_.body_limit(64 * 1024 * 1024);
    request_.method(http::verb::get);
    request_.target(target_.path);
    request_.version(11);
    request_.set(http::field::host, target_.host_header);
  }

  HttpResponse run(const std::vector<tcp::endpoint>& endpoints, std::chrono::steady_clock::time_point deadline) {
    connect(endpoints);
    io_.run_until(deadline);
    if (!done_ && headers_at_) io_.run_until(*headers_at_ + body_timeout_);
    if (!done_) {
      // Cancel what is pending and let the handlers finish before this object goes.
      timed_out_ = true;
      beast::error_code ignored;
      socket_.close(ignored);
      io_.restart();
      io_.run();
      throw timed_out_error(target_);
    }
    if (error_) throw request_error(target_, error_);
    HttpResponse response;
    response.status = static_cast<int>(parser_.get().result_int());
    if (read_body_) response.body = std::move(parser_.get().body());
    return response;
  }

 private:
  void finish(beast::error_code ec) {
    if (done_) return;
    done_ = true;
    error_ = ec;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void connect(const std::vector<tcp::endpoint>& endpoints) {
    asio::async_connect(socket_, endpoints, [this](beast::error_code ec, const tcp::endpoint&) {
      if (ec || timed_out_) return finish(ec);
      http::async_write(socket_, request_, [this](beast::error_code ec, std::size_t) {
        if (ec || timed_out_) return finish(ec);
        receive();
      });
    });
  }

  void receive() {
    auto done = [this](beast::error_code ec, std::size_t) { finish(ec); };
    if (!read_body_) return http::async_read_header(socket_, buffer_, parser_, done);
    if (body_timeout_ <= std::chrono::milliseconds::zero()) return http::async_read(socket_, buffer_, parser_, done);
    http::async_read_header(socket_, buffer_, parser_, [this, done](beast::error_code ec, std::size_t) {
      if (ec || timed_out_ || parser_.is_done()) return finish(ec);
      headers_at_ = std::chrono::steady_clock::now();
      http::async_read(socket_, buffer_, parser_, done);
    });
  }

  const Target& target_;
  const bool read_body_;
  const std::chrono::milliseconds body_timeout_;
  std::optional<std::chrono::steady_clock::time_point> headers_at_;  // with a body time-out, once the headers are in
  asio::io_context io_{1};
  tcp::socket socket_{io_};
  http::request<http::empty_body> request_;
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
  bool done_ = false;
  bool timed_out_ = false;
  beast::error_code error_;
};

}  // namespace

HttpResponse http_get(const std::string& url, std::chrono::milliseconds timeout, bool read_body,
                      std::chrono::milliseconds body_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const Target target = parse_target(url);
  const std::vector<tcp::endpoint> endpoints = resolve(target, deadline);
  Exchange exchange(target, read_body, body_timeout);
  return exchange.run(endpoints, deadline);
}

}  // namespace platform
