#include "automation/cdp/discovery.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace automation::cdp {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct GetResult {
  int status = 0;
  std::string body;
};

std::string host_header(const HttpEndpoint& ep) {
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  return host + ":" + std::to_string(ep.port);
}

GetResult http_get(const HttpEndpoint& ep, const std::string& target, std::chrono::milliseconds timeout) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  tcp::resolver resolver(ioc);
  GetResult out;
  beast::error_code failure;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host_header(ep));
  http::response<http::string_body> res;
  beast::flat_buffer buffer;
  stream.expires_after(timeout);
  resolver.async_resolve(ep.host, std::to_string(ep.port), [&](beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) return void(failure = ec);
    stream.async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return void(failure = ec);
      http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
        if (ec) return void(failure = ec);
        http::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) {
          if (ec) return void(failure = ec);
          out.status = static_cast<int>(res.result_int());
          out.body = std::move(res.body());
        });
      });
    });
  });
  ioc.run_for(timeout + std::chrono::milliseconds(500));
  if (failure) throw std::runtime_error(failure.message());
  if (out.status == 0) throw std::runtime_error("no answer in time");
  return out;
}

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

HttpEndpoint parse_http_endpoint(const std::string& url) {
  const std::string scheme = "http://";
  if (url.size() < scheme.size() || url.compare(0, scheme.size(), scheme) != 0)
    throw std::invalid_argument("not an http:// URL: " + url);
  std::string rest = url.substr(scheme.size());
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  HttpEndpoint ep;
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) throw std::invalid_argument("bad host in URL: " + url);
    ep.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw std::invalid_argument("bad host in URL: " + url);
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    ep.host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    ep.host = authority;
  }
  if (ep.host.empty()) throw std::invalid_argument("no host in URL: " + url);
  ep.port = 80;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      throw std::invalid_argument("bad port in URL: " + url);
    ep.port = std::stoi(port);
    if (ep.port < 1 || ep.port > 65535) throw std::invalid_argument("bad port in URL: " + url);
  }
  return ep;
}

std::vector<std::filesystem::path> devtools_active_port_dirs(int port, const DiscoveryOptions& options) {
  std::vector<std::filesystem::path> dirs = options.extra_profile_dirs;
  auto home = env_path("HOME");
  if (!home) home = env_path("USERPROFILE");
  if (home) {
    dirs.push_back(*home / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + std::to_string(port)));
    auto config = env_path("XDG_CONFIG_HOME").value_or(*home / ".config");
    for (const char* name : {"google-chrome", "chromium", "microsoft-edge"}) dirs.push_back(config / name);
    auto support = *home / "Library" / "Application Support";
    dirs.push_back(support / "Google" / "Chrome");
    dirs.push_back(support / "Chromium");
    dirs.push_back(support / "Microsoft Edge");
  }
  if (auto local = env_path("LOCALAPPDATA")) {
    dirs.push_back(*local / "Google" / "Chrome" / "User Data");
    dirs.push_back(*local / "Chromium" / "User Data");
    dirs.push_back(*local / "Microsoft" / "Edge" / "User Data");
  }
  return dirs;
}

std::optional<std::string> ws_url_from_active_port(const std::string& text, const HttpEndpoint& endpoint) {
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
  return "ws://" + host_header(endpoint) + path;
}

std::string resolve_websocket_url(const std::string& endpoint_url, const DiscoveryOptions& options) {
  if (endpoint_url.rfind("ws://", 0) == 0) return endpoint_url;
  HttpEndpoint ep = parse_http_endpoint(endpoint_url);
  GetResult answer;
  try {
    answer = http_get(ep, "/json/version", options.http_timeout);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot reach the DevTools endpoint " + endpoint_url + ": " + e.what());
  }
  if (answer.status == 200) {
    auto doc = nlohmann::json::parse(answer.body, nullptr, false);
    std::string ws = doc.is_object() ? doc.value("webSocketDebuggerUrl", std::string()) : std::string();
    if (ws.rfind("ws://", 0) != 0)
      throw std::runtime_error("the DevTools endpoint " + endpoint_url + " gave no WebSocket URL");
    // Keep talking to the host the caller named; only the path comes from the document.
    auto path_start = ws.find('/', 5);
    return "ws://" + host_header(ep) + (path_start == std::string::npos ? "/" : ws.substr(path_start));
  }
  if (answer.status == 404) {
    for (const auto& dir : devtools_active_port_dirs(ep.port, options)) {
      std::ifstream file(dir / "DevToolsActivePort");
      if (!file) continue;
      std::stringstream text;
      text << file.rdbuf();
      if (auto ws = ws_url_from_active_port(text.str(), ep)) return *ws;
    }
    throw std::runtime_error("the DevTools endpoint " + endpoint_url +
                             " serves no /json/version and no DevToolsActivePort file names its port");
  }
  throw std::runtime_error("the DevTools endpoint " + endpoint_url + " answered /json/version with HTTP " +
                           std::to_string(answer.status));
}

}  // namespace automation::cdp
