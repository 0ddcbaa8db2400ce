// One look at /json/version per attach, whatever the operation: the probe's
// answer gives the connection its WebSocket, against a real browser.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "fault_fixtures.hpp"
#include "fault_proxy.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"

namespace {

namespace services = vorlane::amazon_rufus::services;
using namespace std::chrono_literals;
using namespace vorlane_fault;

TEST(VersionFetch, EachAttachAsksForTheVersionDocumentOnce) {
  vorlane_test::TempHome home;
  vorlane_test::TestBrowser browser;
  for (const bool launch_if_needed : {false, true}) {
    SCOPED_TRACE(launch_if_needed ? "may launch: a look first" : "attach only");
    FaultProxy proxy(browser.port());
    std::atomic<int> version_gets{0}, upgrades{0};
    proxy.on_request([&](std::string& head) {
      if (head.starts_with("GET /json/version ")) ++version_gets;
      if (head.find("/devtools/browser/") != std::string::npos) ++upgrades;
    });
    services::BrowserAttachService service;
    const Failure f = run_bounded(60s, [&] {
      service.capture_storage_state({.marketplace_url = "about:blank",
                                     .cdp_url = proxy.url(),
                                     .timeout_seconds = 10,
                                     .launch_if_needed = launch_if_needed});
    });
    EXPECT_FALSE(f.error) << messages_of(f.error);
    EXPECT_EQ(version_gets.load(), 1);
    EXPECT_EQ(upgrades.load(), 1);
  }
}

}  // namespace
