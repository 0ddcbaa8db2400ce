#pragma once
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

namespace platform {

// An error of the HTTP request itself: refused, reset, timed out, transport or
// protocol failure. Anything else (a URL that cannot be parsed) is std::invalid_argument.
class HttpRequestError : public std::runtime_error {
 public:
  explicit HttpRequestError(const std::string& what, std::error_code code = {}, std::string url = {},
                            bool timed_out = false)
      : std::runtime_error(what), code_(code), url_(std::move(url)), timed_out_(timed_out) {}
  // The system's error (connection refused, reset, ...) when there is one;
  // empty for a time-out or a protocol failure.
  std::error_code code() const { return code_; }
  // The URL as messages show it, without user information.
  const std::string& url() const noexcept { return url_; }
  bool timed_out() const noexcept { return timed_out_; }

 private:
  std::error_code code_;
  std::string url_;
  bool timed_out_;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// One GET of a plain http:// URL with no headers of our own beyond Host; the
// time-out bounds the whole request (resolve, connect, send, receive).
// read_body false stops after the status line and headers. A body_timeout
// above zero lets the body take that long once the headers are in (a peer
// that answers at once may still send a large document slowly).
HttpResponse http_get(const std::string& url, std::chrono::milliseconds timeout, bool read_body = true,
                      std::chrono::milliseconds body_timeout = std::chrono::milliseconds::zero());

}  // namespace platform
