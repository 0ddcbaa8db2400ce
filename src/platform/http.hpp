#pragma once
#include <chrono>
#include <stdexcept>
#include <string>

namespace platform {

// An error of the HTTP request itself: refused, reset, timed out, transport or
// protocol failure. Anything else (a URL that cannot be parsed) is std::invalid_argument.
class HttpRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// One GET of a plain http:// URL with no headers of our own beyond Host; the
// time-out bounds the whole request (resolve, connect, send, receive).
// read_body false stops after the status line and headers.
HttpResponse http_get(const std::string& url, std::chrono::milliseconds timeout, bool read_body = true);

}  // namespace platform
