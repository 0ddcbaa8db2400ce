#pragma once
// The CDP client without a socket, for replays, benchmarks and fuzzing: a
// browser model whose commands go nowhere, fed messages as if a browser sent
// them. Not part of the program.

#include <memory>
#include <string_view>

#include "automation/cdp/browser.hpp"
#include "automation/cdp/router.hpp"

namespace automation::cdp {

class CdpTestAccess {
 public:
  static std::shared_ptr<CdpBrowser> browser_without_socket(const BrowserOptions& options) {
    auto browser = std::make_shared<CdpBrowser>(options);
    browser->install_sink();
    browser->connected_ = true;
    return browser;
  }
  // Decodes and routes one message (its I/O-thread half) and wakes the callers it concerns.
  static void feed(Router& router, std::string_view message) {
    router.route(message);
    router.wake_if_pending();
  }
};

}  // namespace automation::cdp
