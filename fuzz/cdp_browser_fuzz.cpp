// The browser model behind the router: target attach and detach, page events,
// requests and paused requests, all decoded from whatever the socket carries.
// An offline browser (no socket; its commands go nowhere) is fed one message
// per input line, its events delivered at once to a watched tab. It must not
// crash, throw out of the delivery, or hang; the tab list stays consistent.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "automation/cdp/browser.hpp"
#include "support/cdp_test_access.hpp"

namespace cdp = automation::cdp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  cdp::BrowserOptions options;
  // A request body the event left out is asked for; with no socket that
  // answer never comes, so the ask gives up at once.
  options.router.command_timeout = std::chrono::milliseconds(1);
  options.page_setup_timeout = std::chrono::milliseconds(1);
  auto browser = cdp::CdpTestAccess::browser_without_socket(options);

  // One tab under watch, as the service has it.
  cdp::CdpTestAccess::feed(
      browser->router(), R"({"method":"Target.attachedToTarget","params":{"sessionId":"S1","targetInfo":{"targetId":"T1","type":"page","url":"https://www.amazon.com/"},"waitingForDebugger":false}})");
  browser->router().deliver_queued();
  auto contexts = browser->contexts();
  if (contexts.empty()) std::abort();
  auto pages = contexts.front()->pages();
  if (pages.size() != 1) std::abort();
  std::size_t seen = 0, closed = 0;
  pages.front()->on_request([&](automation::Request& r) {
    (void)r.url();
    (void)r.headers();
    (void)r.post_data();
    ++seen;
  });
  pages.front()->on_close([&] { ++closed; });
  contexts.front()->on_page([&](automation::PagePtr p) { (void)p->url(); });

  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    cdp::CdpTestAccess::feed(browser->router(), std::string_view(input).substr(start, end - start));
    browser->router().deliver_queued();
    start = end + 1;
  }
  for (const auto& context : browser->contexts())
    for (const auto& page : context->pages())
      if (!page) std::abort();
  if (closed > 1) std::abort();  // a tab closes once
  (void)seen;
  browser->disconnect();
  return 0;
}
