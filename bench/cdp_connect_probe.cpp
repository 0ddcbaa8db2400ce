// A whole process that connects to a browser and exits: started by cdp_bench to
// time process start to connected and to read the client's peak RSS.
//
//   cdp_connect_probe CDP_URL [--attach-all]
//
// Prints "connected" as soon as the browser's contexts are listed (every page
// attached and ready to report requests with --attach-all), then
// "pages N" and "peak_rss_kb K" before it exits.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "automation/cdp/browser.hpp"
#include "automation/cdp/client.hpp"
#include "automation/cdp/page.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CDP_URL [--attach-all]\n", argv[0]);
    return 2;
  }
  const bool attach_all = argc > 2 && std::strcmp(argv[2], "--attach-all") == 0;
  try {
    automation::cdp::CdpClient client;
    client.start();
    auto browser = client.connect_over_cdp(automation::CdpEndpoint::parse(argv[1]));
    std::size_t pages = 0;
    auto cdp_browser = std::dynamic_pointer_cast<automation::cdp::CdpBrowser>(browser);
    for (const auto& context : browser->contexts()) {
      for (const auto& page : context->pages()) {
        ++pages;
        if (attach_all) page->on_request([](automation::Request&) {});
      }
    }
    if (attach_all) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (const auto& context : browser->contexts())
        for (const auto& page : context->pages())
          cdp_browser->wait_page_setup(std::static_pointer_cast<automation::cdp::CdpPage>(page)->session_id(), deadline,
                                       automation::cdp::CdpBrowser::SetupLevel::Network);
    }
    std::printf("connected\n");
    std::fflush(stdout);
    client.stop();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("pages %zu\npeak_rss_kb %ld\n", pages, usage.ru_maxrss);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cdp_connect_probe: %s\n", e.what());
    return 1;
  }
}
