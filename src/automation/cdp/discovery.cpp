#include "automation/cdp/discovery.hpp"

#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "automation/cdp/json_reader.hpp"
#include "platform/http.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace automation::cdp {
namespace {

// How an endpoint is named in messages: never with the user information of its URL.
std::string shown(const CdpEndpoint& ep) { return ep.base_url(); }

std::optional<std::filesystem::path> home() {
  try {
    return platform::home_directory();
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// A DevToolsActivePort file is a port and a path: a few dozen bytes.
constexpr std::size_t kActivePortMax = 4096;

}  // namespace

std::vector<std::filesystem::path> devtools_active_port_dirs(const DiscoveryOptions& options) {
  std::vector<std::filesystem::path> dirs = options.profile_dirs;
  if (const auto config = platform::user_config_directory()) {
    for (const char* name : {"google-chrome", "chromium", "microsoft-edge"}) dirs.push_back(*config / name);
  }
  if (const auto user = home()) {
    const auto support = *user / "Library" / "Application Support";
    dirs.push_back(support / "Google" / "Chrome");
    dirs.push_back(support / "Chromium");
    dirs.push_back(support / "Microsoft Edge");
  }
  if (const auto local = platform::local_app_data_directory()) {
    dirs.push_back(*local / "Google" / "Chrome" / "User Data");
    dirs.push_back(*local / "Chromium" / "User Data");
    dirs.push_back(*local / "Microsoft" / "Edge" / "User Data");
  }
  return dirs;
}

std::optional<CdpEndpoint> websocket_from_active_port(const std::string& text, const CdpEndpoint& endpoint) {
  std::istringstream in(text);
  std::string port_line, path;
  if (!std::getline(in, port_line) || !std::getline(in, path)) return std::nullopt;
  auto trim = [](std::string& s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  };
  trim(port_line);
  trim(path);
  // Only the browser that listens where the caller pointed us: a file of
  // another browser must not redirect the connection elsewhere.
  if (port_line != std::to_string(endpoint.port)) return std::nullopt;
  if (path.empty() || path.front() != '/' || path.find_first_of(" \t?#") != std::string::npos) return std::nullopt;
  try {
    return endpoint.websocket_at(path);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::optional<CdpEndpoint> websocket_from_version_document(const std::string& body, const CdpEndpoint& ep) {
  return websocket_from_version_document(read_json(body), ep);
}

std::optional<CdpEndpoint> websocket_from_version_document(const std::optional<Json>& doc, const CdpEndpoint& ep) {
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("webSocketDebuggerUrl");
  const std::string ws = it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  try {
    // Keep talking to the host the caller named; only the path comes from the document.
    return ep.websocket_at(CdpEndpoint::parse_websocket(ws).path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ActivePortMatch> find_active_port(const CdpEndpoint& ep, const DiscoveryOptions& options) {
  for (const auto& dir : devtools_active_port_dirs(options)) {
    auto file = dir / "DevToolsActivePort";
    const auto text = platform::read_regular_file(file, kActivePortMax);
    if (!text) continue;
    if (auto ws = websocket_from_active_port(*text, ep)) return ActivePortMatch{std::move(file), std::move(*ws)};
  }
  return std::nullopt;
}

CdpEndpoint resolve_websocket(const CdpEndpoint& ep, const DiscoveryOptions& options) {
  if (ep.websocket) return ep;
  platform::HttpResponse answer;
  if (options.version) {
    answer = {.status = options.version->status, .body = options.version->body};
  } else {
    try {
      answer = platform::http_get(ep.version_url(), options.http_timeout);
    } catch (const std::exception&) {
      std::throw_with_nested(
          EndpointError(EndpointError::Kind::unreachable, "cannot reach the DevTools endpoint " + shown(ep)));
    }
  }
  if (answer.status == 200) {
    if (auto ws = websocket_from_version_document(answer.body, ep)) return *ws;
    throw EndpointError(EndpointError::Kind::no_websocket_url, "the DevTools endpoint " + shown(ep) + " gave no WebSocket URL",
                        answer.status);
  }
  if (answer.status == 404) {
    if (auto match = find_active_port(ep, options)) return match->websocket;
    throw EndpointError(EndpointError::Kind::no_version_document,
                        "the DevTools endpoint " + shown(ep) +
                            " serves no /json/version and no DevToolsActivePort file names its port",
                        answer.status);
  }
  throw EndpointError(EndpointError::Kind::unexpected_status,
                      "the DevTools endpoint " + shown(ep) + " answered /json/version with HTTP " +
                          std::to_string(answer.status),
                      answer.status);
}

}  // namespace automation::cdp
