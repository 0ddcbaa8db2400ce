#pragma once
// Finding the browser's WebSocket: /json/version of an http:// endpoint, or,
// when that document is missing (remote debugging switched on from the
// browser's own settings page serves none), the DevToolsActivePort file.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "automation/endpoint.hpp"

namespace automation::cdp {

struct DiscoveryOptions {
  std::chrono::milliseconds http_timeout{10000};
  // Extra user-data folders to look in first (the service's owned profile is
  // always looked at, before the default Chrome, Chromium and Edge folders).
  std::vector<std::filesystem::path> extra_profile_dirs;
};

// The user-data folders whose DevToolsActivePort may belong to a browser on
// `port`, in the order they are tried.
std::vector<std::filesystem::path> devtools_active_port_dirs(int port, const DiscoveryOptions& options);

// The ws:// URL from a DevToolsActivePort file's text (first line the port,
// second the path) when its port is `port`; nullopt otherwise.
std::optional<std::string> ws_url_from_active_port(const std::string& file_text, const CdpEndpoint& endpoint);

// The ws:// URL a version document names, on the endpoint's host and port;
// nothing when the text is no such document.
std::optional<std::string> ws_url_from_version_document(const std::string& body, const CdpEndpoint& endpoint);

// The first DevToolsActivePort, in the folders of devtools_active_port_dirs,
// that names the endpoint's port: the file and the ws:// URL it gives.
struct ActivePortMatch {
  std::filesystem::path file;
  std::string websocket_url;
};
std::optional<ActivePortMatch> find_active_port(const CdpEndpoint& endpoint, const DiscoveryOptions& options);

// The WebSocket URL of the browser at `endpoint`: the path its version document
// (below the endpoint's own path) names, on the endpoint's host and port.
// Throws std::runtime_error naming the endpoint when none is found.
std::string resolve_websocket_url(const CdpEndpoint& endpoint, const DiscoveryOptions& options);
// The same for a CDP URL (CdpEndpoint::parse); ws:// URLs pass through.
std::string resolve_websocket_url(const std::string& endpoint_url, const DiscoveryOptions& options);
inline std::string resolve_websocket_url(const std::string& endpoint_url) {
  return resolve_websocket_url(endpoint_url, DiscoveryOptions{});
}

}  // namespace automation::cdp
