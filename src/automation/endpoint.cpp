#include "automation/endpoint.hpp"

#include <optional>
#include <stdexcept>

#include "platform/url.hpp"

namespace automation {

namespace {

bool has_control_or_space(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return true;
  return false;
}

// An endpoint with the host and port of `parts`; `url` names the URL in messages.
CdpEndpoint with_host_and_port(const platform::UrlParts& parts, int default_port, const std::string& url) {
  CdpEndpoint endpoint;
  endpoint.host = platform::url_host(parts);
  if (endpoint.host.empty()) throw std::invalid_argument("no host in " + url);
  std::optional<int> port;
  try {
    port = platform::url_port(parts);
  } catch (const std::invalid_argument& e) {
    throw CdpPortError(e.what());
  }
  if (port && *port == 0) throw CdpPortError("port 0 in " + url + ": no browser listens there");
  endpoint.port = port.value_or(default_port);
  return endpoint;
}

}  // namespace

CdpEndpoint CdpEndpoint::parse(std::string_view url) {
  const platform::UrlParts parts = platform::split_url(url);
  // The URL is not echoed: it may hold a password.
  if (parts.scheme != "http" || !parts.has_netloc) throw std::invalid_argument("a CDP URL is http://host[:port]");
  CdpEndpoint endpoint = with_host_and_port(parts, kDefaultCdpPort, "the CDP URL");
  std::string rest = parts.path;
  if (parts.has_query) rest += "?" + parts.query;
  if (parts.has_fragment) rest += "#" + parts.fragment;
  rest.erase(rest.find_last_not_of('/') + 1);
  endpoint.path = std::move(rest);
  endpoint.shown = platform::without_userinfo(url);
  return endpoint;
}


CdpEndpoint CdpEndpoint::parse_websocket(std::string_view url) {
  // Checked before splitting: the splitter drops tabs and line breaks, the handshake would not.
  if (has_control_or_space(url)) throw std::invalid_argument("a ws:// URL with a control character or space");
  const platform::UrlParts parts = platform::split_url(url);
  if (parts.scheme != "ws" || !parts.has_netloc) throw std::invalid_argument("a WebSocket URL is ws://host[:port]/path");
  CdpEndpoint endpoint = with_host_and_port(parts, 80, "the WebSocket URL");
  endpoint.path = parts.path.empty() ? "/" : parts.path;
  if (parts.has_query) endpoint.path += "?" + parts.query;
  endpoint.shown = platform::without_userinfo(url);
  endpoint.websocket = true;
  return endpoint;
}

CdpEndpoint CdpEndpoint::websocket_at(std::string_view target) const {
  if (target.empty() || target.front() != '/' || has_control_or_space(target))
    throw std::runtime_error("a WebSocket path that is no request target, from " + shown);
  CdpEndpoint endpoint = *this;
  endpoint.path = std::string(target);
  endpoint.websocket = true;
  endpoint.shown = websocket_url(target);
  return endpoint;
}

std::string CdpEndpoint::authority() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string CdpEndpoint::base_url() const { return (websocket ? "ws://" : "http://") + authority() + path; }

std::string CdpEndpoint::version_url() const { return base_url() + "/json/version"; }

std::string CdpEndpoint::websocket_url(std::string_view ws_path) const {
  return "ws://" + authority() + std::string(ws_path);
}

bool CdpEndpoint::reaches_launched_browser() const { return host == "127.0.0.1" || host == "localhost"; }

}  // namespace automation
