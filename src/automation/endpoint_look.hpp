#pragma once
// A look at a browser's DevTools endpoint that changes nothing in the browser:
// its version document, and a browser-level session on a connection of its
// own that discovers no targets, attaches to no tab and enables no domain.

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "automation/automation.hpp"
#include "automation/endpoint.hpp"

namespace automation {

struct EndpointLook {
  enum class Answer {
    none,             // no HTTP answer; `error` says why
    version,          // a version document with a WebSocket URL
    active_port,      // 404, and a DevToolsActivePort file names the port
    unexplained_404,  // 404, and no DevToolsActivePort file names the port
    other,            // any other answer: no DevTools endpoint as far as can be seen
  };
  Answer answer = Answer::none;
  int status = 0;  // of /json/version; 0 without an answer
  std::string error;
  std::exception_ptr failure;  // the request's error itself, for callers that word it their own way
  std::string browser;           // version: its "Browser" field as sent (may be empty)
  CdpEndpoint websocket;         // version, active_port: the browser's WebSocket
  std::filesystem::path active_port_file;  // active_port
};

// One GET of the version URL within `timeout`, and for a 404 the
// DevToolsActivePort files the connection would fall back to (`options`'
// folders first, as connect_over_cdp looks).
EndpointLook look_at_endpoint(const CdpEndpoint& endpoint, std::chrono::milliseconds timeout,
                              const ConnectOptions& options = {});

// A browser-level session on the WebSocket `websocket` (CdpEndpoint::websocket),
// closed with the returned object. Each command is bounded by `timeout`. Throws
// std::runtime_error when the connection fails.
std::unique_ptr<CdpSession> open_read_only_session(const CdpEndpoint& websocket, std::chrono::milliseconds timeout);

}  // namespace automation
