/*
 * Keeps default options and the connected browsers together: each connect works on a copy of the
 * defaults, and stop(), which the destructor also runs, disconnects them all.
 */
#pragma once
// The CDP implementation of automation::Client.

#include <memory>
#include <string>
#include <vector>

#include "automation/automation.hpp"
#include "automation/cdp/browser.hpp"
#include "automation/cdp/discovery.hpp"

namespace automation::cdp {

struct ClientOptions {
  DiscoveryOptions discovery;
  BrowserOptions browser;
};

class CdpClient final : public Client {
 public:
  CdpClient() = default;
  explicit CdpClient(ClientOptions options) : options_(std::move(options)) {}
  ~CdpClient() override { stop(); }

  void start() override { started_ = true; }
  // Tabs keep running; a repeated call finds the list empty and disconnects nothing.
  void stop() override;
  using Client::connect_over_cdp;
  BrowserPtr connect_over_cdp(const CdpEndpoint& endpoint, const ConnectOptions& options) override;
  // endpoint_look.cpp
  EndpointLook look_at_endpoint(const CdpEndpoint& endpoint, std::chrono::milliseconds timeout,
                                const ConnectOptions& options) override;
  std::unique_ptr<CdpSession> open_read_only_session(const CdpEndpoint& websocket,
                                                     std::chrono::milliseconds timeout) override;

 private:
  ClientOptions options_;
  bool started_ = false;
  // Shared with the callers, so a browser object lives on after they drop theirs, until stop()
  // clears the list.
  std::vector<std::shared_ptr<CdpBrowser>> browsers_;
};

}  // namespace automation::cdp
