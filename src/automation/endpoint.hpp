#pragma once
// A browser's DevTools endpoint, read once from its CDP URL and used as one
// value wherever the URL matters: the probe, the wait, the launch, the owned
// profile, discovery and the connection.

#include <stdexcept>
#include <string>
#include <string_view>

namespace automation {

inline constexpr int kDefaultCdpPort = 9222;

// A URL that is all an endpoint's but its port (not 1..65535, or not digits):
// for a message that names the port as the mistake.
class CdpPortError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct CdpEndpoint {
  CdpEndpoint() = default;  // no host: no endpoint any operation accepts
  // A CDP URL given as text, read once here: parse(url).
  CdpEndpoint(const std::string& url) : CdpEndpoint(parse(url)) {}
  CdpEndpoint(const char* url) : CdpEndpoint(parse(url)) {}

  std::string host;  // lowercased; an IPv6 literal without its brackets
  int port = kDefaultCdpPort;  // 1..65535; 9222 when the URL names none
  std::string path;  // what follows the host and port as written (query included), trailing "/" removed
  std::string shown;  // the URL as passed, without user information: how messages name it
  // The browser's WebSocket itself (a ws:// URL): `path` is its request target
  // and nothing needs to be discovered. False for an http:// endpoint.
  bool websocket = false;

  // "http://host[:port][path]". Throws std::invalid_argument for another scheme,
  // no host, unbalanced brackets, and a port that is not 1..65535 (CdpPortError). The user
  // information is dropped: the endpoint answers without it.
  static CdpEndpoint parse(std::string_view url);
  // "ws://host[:port][/target]": the browser's WebSocket; port 80 and target
  // "/" when the URL names none. Throws std::invalid_argument as parse() does,
  // and for a control character or space anywhere in the URL.
  static CdpEndpoint parse_websocket(std::string_view url);

  // host:port, an IPv6 literal in brackets.
  std::string authority() const;
  // http://host:port followed by the path.
  std::string base_url() const;
  // base_url() + "/json/version"
  std::string version_url() const;
  // ws://host:port followed by `path` (which starts with "/").
  std::string websocket_url(std::string_view path) const;
  // The WebSocket endpoint at `target` on this host and port. `target` often
  // comes from the browser's own answer: throws std::runtime_error when it does
  // not start with "/" or holds a control character or space (in the handshake a
  // line break would start a header of the peer's choosing).
  CdpEndpoint websocket_at(std::string_view target) const;
  // Whether a browser launched with --remote-debugging-port answers here: it
  // listens on the IPv4 loopback address only.
  bool reaches_launched_browser() const;

  bool operator==(const CdpEndpoint&) const = default;
};

}  // namespace automation
