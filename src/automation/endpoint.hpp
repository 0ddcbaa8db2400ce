#pragma once
// A browser's DevTools endpoint, read once from its CDP URL and used as one
// value wherever the URL matters: the probe, the wait, the launch, the owned
// profile, discovery and the connection.

#include <string>
#include <string_view>

namespace automation {

inline constexpr int kDefaultCdpPort = 9222;

struct CdpEndpoint {
  std::string host;  // lowercased; an IPv6 literal without its brackets
  int port = kDefaultCdpPort;  // 1..65535; 9222 when the URL names none
  std::string path;  // what follows the host and port as written (query included), trailing "/" removed
  std::string shown;  // the URL as passed, without user information: how messages name it

  // "http://host[:port][path]". Throws std::invalid_argument for another scheme,
  // no host, unbalanced brackets, and a port that is not 1..65535. The user
  // information is dropped: the endpoint answers without it.
  static CdpEndpoint parse(std::string_view url);

  // host:port, an IPv6 literal in brackets.
  std::string authority() const;
  // http://host:port followed by the path.
  std::string base_url() const;
  // base_url() + "/json/version"
  std::string version_url() const;
  // ws://host:port followed by `path` (which starts with "/").
  std::string websocket_url(std::string_view path) const;
  // Whether a browser launched with --remote-debugging-port answers here: it
  // listens on the IPv4 loopback address only.
  bool reaches_launched_browser() const;
};

}  // namespace automation
