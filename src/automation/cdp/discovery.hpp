#pragma once
// Finding the browser's WebSocket: /json/version of an http:// endpoint, or,
// when that document is missing (remote debugging switched on from the
// browser's own settings page serves none), the DevToolsActivePort file.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace automation::cdp {

struct DiscoveryOptions {
  std::chrono::milliseconds http_timeout{10000};
  // Extra user-data folders to look in first (the service's owned profile is
  // always looked at, before the default Chrome, Chromium and Edge folders).
  std::vector<std::filesystem::path> extra_profile_dirs;
};

struct HttpEndpoint {
  std::string host;  // without brackets
  int port = 0;
};

// Parses "http://host[:port][/...]"; the port defaults to 80. Throws std::invalid_argument.
HttpEndpoint parse_http_endpoint(const std::string& url);

// The user-data folders whose DevToolsActivePort may belong to a browser on
// `port`, in the order they are tried.
std::vector<std::filesystem::path> devtools_active_port_dirs(int port, const DiscoveryOptions& options);

// The ws:// URL from a DevToolsActivePort file's text (first line the port,
// second the path) when its port is `port`; nullopt otherwise.
std::optional<std::string> ws_url_from_active_port(const std::string& file_text, const HttpEndpoint& endpoint);

// The WebSocket URL to connect to for `endpoint_url` (ws:// URLs pass through).
// Throws std::runtime_error naming the endpoint when none is found.
std::string resolve_websocket_url(const std::string& endpoint_url, const DiscoveryOptions& options);
inline std::string resolve_websocket_url(const std::string& endpoint_url) {
  return resolve_websocket_url(endpoint_url, DiscoveryOptions{});
}

}  // namespace automation::cdp
