#pragma once
// The imitation marketplace: an HTTPS server on 127.0.0.1 with a certificate
// made at start-up, serving marketplace-like pages under any host name (the test
// browser maps every host to loopback, so https://www.amazon.com:PORT/ lands here).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorlane_test {

struct ReceivedRequest {
  std::string method;
  std::string host;    // Host header, lowercased, port included
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  std::map<std::string, std::string> headers;  // names lowercased
  std::string body;
  bool tls = true;
};

struct Response {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Set-Cookie
  int delay_ms = 0;      // answer after this long
  bool never_answer = false;  // keep the connection open without answering
};

// Runs on one of the server's four I/O threads, possibly on several at once; use
// Response::delay_ms rather than sleeping, which holds up that thread.
using Handler = std::function<Response(const ReceivedRequest&)>;

class MarketplaceServer {
 public:
  struct Options {
    bool https = true;  // plain HTTP when false
    bool builtin_pages = true;  // the standard marketplace pages (see marketplace_pages.hpp)
  };
  MarketplaceServer();
  explicit MarketplaceServer(Options options);
  ~MarketplaceServer();
  MarketplaceServer(const MarketplaceServer&) = delete;
  MarketplaceServer& operator=(const MarketplaceServer&) = delete;

  int port() const;
  // "https://HOST:PORT" (or http://).
  std::string origin(const std::string& host = "www.amazon.com") const;

  // Exact path match (query ignored); later registrations win over earlier ones
  // and over the built-in pages.
  void handle(const std::string& path, Handler handler);
  void serve(const std::string& path, Response response);

  std::vector<ReceivedRequest> requests() const;
  std::vector<ReceivedRequest> requests_with_path_prefix(const std::string& prefix) const;
  // Waits until a request with that path prefix has arrived; false on time-out.
  bool wait_for_request(const std::string& path_prefix, std::chrono::milliseconds timeout) const;
  // Waits until at least `count` such requests have arrived; false on time-out.
  bool wait_for_requests(const std::string& path_prefix, size_t count, std::chrono::milliseconds timeout) const;
  // Waits until a recorded request satisfies `match`; false on time-out.
  bool wait_for(const std::function<bool(const ReceivedRequest&)>& match, std::chrono::milliseconds timeout) const;
  // Forgets the requests recorded so far.
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlane_test
