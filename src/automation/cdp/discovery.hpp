#pragma once
// Finding the browser's WebSocket: /json/version of an http:// endpoint, or,
// when that document is missing (remote debugging switched on from the
// browser's own settings page serves none), the DevToolsActivePort file.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "automation/automation.hpp"
#include "automation/endpoint.hpp"

namespace automation::cdp {

struct DiscoveryOptions {
  std::chrono::milliseconds http_timeout{10000};
  // User-data folders whose DevToolsActivePort is read first, in this order,
  // before the default Chrome, Chromium and Edge folders. Default none.
  std::vector<std::filesystem::path> profile_dirs;
  // The endpoint's /json/version already in hand; default: fetched.
  std::optional<VersionAnswer> version;
};

// The user-data folders whose DevToolsActivePort may belong to the browser,
// in the order they are tried.
std::vector<std::filesystem::path> devtools_active_port_dirs(const DiscoveryOptions& options);

// The WebSocket a DevToolsActivePort file's text names (first line the port,
// second the path) when its port is the endpoint's; nullopt otherwise.
std::optional<CdpEndpoint> websocket_from_active_port(const std::string& file_text, const CdpEndpoint& endpoint);

// The WebSocket a version document names, on the endpoint's host and port;
// nothing when the text is no such document, or its path could not go in a handshake.
std::optional<CdpEndpoint> websocket_from_version_document(const std::string& body, const CdpEndpoint& endpoint);
// The same from the document already read (nullopt when it was not JSON).
std::optional<CdpEndpoint> websocket_from_version_document(const std::optional<Json>& document,
                                                           const CdpEndpoint& endpoint);

// The first DevToolsActivePort, in the folders of devtools_active_port_dirs,
// that names the endpoint's port: the file and the WebSocket it gives.
struct ActivePortMatch {
  std::filesystem::path file;
  CdpEndpoint websocket;
};
std::optional<ActivePortMatch> find_active_port(const CdpEndpoint& endpoint, const DiscoveryOptions& options);

// The WebSocket of the browser at `endpoint`: the path its version document
// (below the endpoint's own path) names, on the endpoint's host and port; a
// WebSocket endpoint is its own. Throws std::runtime_error naming the endpoint
// when none is found.
CdpEndpoint resolve_websocket(const CdpEndpoint& endpoint, const DiscoveryOptions& options = {});

}  // namespace automation::cdp
