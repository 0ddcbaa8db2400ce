// Seed capture against real headless Chromium and the imitation marketplace,
// reached under real marketplace host names mapped to loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <variant>
#include <string>
#include <vector>

#include "automation/automation.hpp"
#include "automation/cdp/client.hpp"
#include "platform/text.hpp"
#include "support/marketplace_pages.hpp"
#include "support/marketplace_server.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/capture/guards.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"

namespace {

namespace services = vorlane::amazon_rufus::services;
namespace domain = vorlane::amazon_rufus::domain;
namespace capture = vorlane::amazon_rufus::services::capture;
using nlohmann::json;
using std::chrono::milliseconds;

std::optional<std::string> header(const domain::SeedRequestRecord& record, const std::string& name) {
  for (const auto& [key, value] : record.request_headers)
    if (platform::to_lower(key) == name) return value;
  return std::nullopt;
}

class CaptureEndToEnd : public testing::Test {
 protected:
  std::string product(const std::string& asin, const std::string& query = "") const {
    return server_.origin("www.amazon.com") + "/dp/" + asin + query;
  }

  vorlane_test::MarketplaceServer server_;
};

TEST_F(CaptureEndToEnd, SeedSentAfterDomContentLoadedIsCapturedWholeFromAnAttachedBrowser) {
  struct Case {
    std::string query;
    std::string expected_tab;
    bool tab_in_url;
  };
  vorlane_test::TestBrowser browser;
  for (const Case& c :
       {Case{"", vorlane_test::kDefaultTab, false}, Case{"?tab=url-tab-9&tab_in_url=1", "url-tab-9", true}}) {
    services::BrowserAttachService service;
    const std::string page_url = product("B0E2E00001", c.query);
    const auto record = service.capture_seed_request({.asin = " b0e2e00001",
                                                      .country = "us ",
                                                      .page_url = page_url,
                                                      .cdp_url = browser.cdp_url(),
                                                      .timeout_seconds = 15});

    EXPECT_NE(record.request_url.find(server_.origin("www.amazon.com") + "/rufus/cl/streaming?"), std::string::npos)
        << record.request_url;
    const json body = json::parse(record.request_body);
    EXPECT_EQ(body.at("asin"), "B0E2E00001");
    EXPECT_EQ(body.at("question"), vorlane_test::kSeedQuestion);
    EXPECT_EQ(body.contains("tabId"), !c.tab_in_url);
    EXPECT_EQ(record.tab_id, c.expected_tab);
    EXPECT_EQ(header(record, "content-type"), "application/json");
    EXPECT_EQ(header(record, "x-amz-rufus-test"), "1");
    EXPECT_EQ(record.page_url, page_url);
    EXPECT_EQ(record.asin, "B0E2E00001");
    EXPECT_EQ(record.country, "US");
    const auto now_ms =
        std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(record.captured_at, now_ms);
    EXPECT_GT(record.captured_at, now_ms - 60'000);

    // Only watched: the request itself reached the marketplace, and the tab stays open.
    EXPECT_TRUE(server_.wait_for_request("/rufus/cl/streaming", milliseconds(5000)));
    ASSERT_NE(service.current_page, nullptr);
    EXPECT_EQ(service.current_page->url(), page_url);
  }
  EXPECT_TRUE(browser.alive());  // a browser the service did not launch is never closed
}

TEST_F(CaptureEndToEnd, SeedSentLaterThanOneSecondAfterDomContentLoadedIsMissed) {
  vorlane_test::TestBrowser browser;
  services::BrowserAttachService service;
  const std::string page_url = product("B0E2E00002", "?seed_delay_ms=1500");
  try {
    service.capture_seed_request({.asin = "B0E2E00002",
                                  .country = " jp",
                                  .page_url = page_url,
                                  .cdp_url = browser.cdp_url(),
                                  .timeout_seconds = 15});
    FAIL() << "captured a seed sent 1.5 s after DOMContentLoaded";
  } catch (const domain::SeedRequestNotCapturedError& error) {
    EXPECT_EQ(std::string(error.what()),
              "未捕获 /rufus/cl/streaming。请先执行 vorlane amazon-rufus init JP，并在新窗口登录 Amazon 后重试；"
              "同时确认目标站点支持 Rufus: " +
                  page_url);
  }
  EXPECT_TRUE(browser.alive());
}

// The wait after DOMContentLoaded ends with the seed: a page that sends it at
// once and pings 900 ms later sees the capture over before its ping; one that
// sends it 600 ms late is still captured.
TEST_F(CaptureEndToEnd, TheSecondAfterDomContentLoadedEndsWithTheSeed) {
  vorlane_test::TestBrowser browser;
  struct Case {
    std::string query;
    bool ping_before_return;
  };
  for (const Case& c : {Case{"?ping_after_ms=900", false}, Case{"?seed_delay_ms=600&ping_after_ms=300", true}}) {
    SCOPED_TRACE(c.query);
    server_.clear_requests();
    services::BrowserAttachService service;
    const auto record = service.capture_seed_request({.asin = "B0E2E00009",
                                                      .country = "us",
                                                      .page_url = product("B0E2E00009", c.query),
                                                      .cdp_url = browser.cdp_url(),
                                                      .timeout_seconds = 15});
    EXPECT_EQ(json::parse(record.request_body).at("asin"), "B0E2E00009");
    EXPECT_EQ(!server_.requests_with_path_prefix("/ping").empty(), c.ping_before_return);
  }
}

// A page that sends its seed but never reaches DOMContentLoaded: the seed seen
// before the navigation ran out of time is returned (and handed to the
// callback); without one the navigation's time-out is the answer.
TEST_F(CaptureEndToEnd, SeedSeenBeforeANavigationTimeOutIsReturned) {
  vorlane_test::TestBrowser browser;
  for (const bool sends_seed : {true, false}) {
    SCOPED_TRACE(sends_seed);
    services::BrowserAttachService service;
    const std::string page_url = product("B0E2E00004", sends_seed ? "?stall=1&seed_delay_ms=300" : "?stall=1&no_seed=1");
    int callback_calls = 0;
    const services::CaptureSeedRequestOptions options{
        .asin = "B0E2E00004",
        .country = "us",
        .page_url = page_url,
        .cdp_url = browser.cdp_url(),
        .timeout_seconds = 3,
        .on_captured = [&](automation::Page&, const domain::SeedRequestRecord&) -> std::optional<bool> {
          ++callback_calls;
          return std::nullopt;
        },
    };
    const auto started = std::chrono::steady_clock::now();
    if (sends_seed) {
      const auto record = service.capture_seed_request(options);
      EXPECT_EQ(record.tab_id, vorlane_test::kDefaultTab);
      EXPECT_EQ(record.page_url, page_url);
      EXPECT_EQ(callback_calls, 1);
    } else {
      EXPECT_THROW(service.capture_seed_request(options), automation::NavigationTimeoutError);
      EXPECT_EQ(callback_calls, 0);
    }
    // The navigation's own limit; that no settle second follows it is shown on
    // the fake client, where time is exact.
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, milliseconds(2900));
    EXPECT_LT(took, milliseconds(10000));
  }
  EXPECT_TRUE(browser.alive());
}

// Only the URL's path counts: a metrics beacon naming the streaming path in its
// query (on the default HTTPS port) goes first, the real seed 150 ms later.
TEST_F(CaptureEndToEnd, BeaconNamingTheStreamingPathInItsQueryIsNotTheSeed) {
  vorlane_test::TestBrowser browser;
  // The path's whole segments from its start count too: a sibling endpoint
  // and one that merely ends in the path, on the marketplace's own origin.
  for (const std::string beacon : {"https%3A%2F%2Fmetrics.example%2Ftrack%3Fu%3D%2Frufus%2Fcl%2Fstreaming",
                                   "%2Frufus%2Fcl%2Fstreaming-metrics", "%2Fa%2Frufus%2Fcl%2Fstreaming"}) {
    SCOPED_TRACE(beacon);
    services::BrowserAttachService service;
    const std::string page_url = product("B0E2E00005", "?seed_delay_ms=150&beacon=" + beacon);
    const auto record = service.capture_seed_request(
        {.asin = "B0E2E00005", .country = "us", .page_url = page_url, .cdp_url = browser.cdp_url(), .timeout_seconds = 15});
    EXPECT_EQ(record.request_url.rfind(server_.origin("www.amazon.com") + "/rufus/cl/streaming?", 0), 0u)
        << record.request_url;
    EXPECT_EQ(record.tab_id, vorlane_test::kDefaultTab);
  }
}

// What the page sent is what the record holds: bytes that are not UTF-8 are
// kept exactly beside their text reading, a streamed upload (which no CDP event
// carries) reads as no body, and a header sent as Latin-1 is kept as the
// browser reports it.
TEST_F(CaptureEndToEnd, TheRecordHoldsTheBodyAndHeadersThePageSent) {
  std::string every_byte;
  for (int round = 0; round < 2; ++round)
    for (int b = 1; b <= 0xFF; ++b) every_byte += static_cast<char>(b);
  vorlane_test::TestBrowser browser;
  {
    services::BrowserAttachService service;
    const std::string page_url = product("B0E2E00011", "?seed_body=bytes&tab=bin-tab&tab_in_url=1&latin1_header=1");
    const auto record = service.capture_seed_request(
        {.asin = "B0E2E00011", .country = "us", .page_url = page_url, .cdp_url = browser.cdp_url(), .timeout_seconds = 15});
    ASSERT_TRUE(record.request_body_bytes.has_value());
    EXPECT_EQ(record.request_body_bytes->size(), 510u);
    EXPECT_TRUE(*record.request_body_bytes == every_byte);
    EXPECT_EQ(record.request_body, platform::utf8_replacing_ill_formed(every_byte));
    EXPECT_TRUE(platform::is_utf8(record.request_body));
    EXPECT_EQ(record.tab_id, "bin-tab");
    EXPECT_EQ(header(record, "x-name"), "Gr\xc3\xb6\xc3\x9f" "e");  // Latin-1 on the wire, decoded by the browser
    ASSERT_TRUE(server_.wait_for_request("/rufus/cl/streaming", milliseconds(5000)));
    EXPECT_TRUE(server_.requests_with_path_prefix("/rufus/cl/streaming").back().body == every_byte);
  }
  {
    services::BrowserAttachService service;
    const std::string page_url = product("B0E2E00012", "?seed_body=stream");
    const auto record = service.capture_seed_request(
        {.asin = "B0E2E00012", .country = "us", .page_url = page_url, .cdp_url = browser.cdp_url(), .timeout_seconds = 15});
    EXPECT_EQ(record.request_body, "{}");
    EXPECT_FALSE(record.request_body_bytes.has_value());
    EXPECT_EQ(record.tab_id, "");
  }
}

// A seed body far above what Chromium keeps for one request by default
// (about 20 MB) comes whole; one above the client's limit fails with the
// body message instead of an invented "{}".
TEST_F(CaptureEndToEnd, LargeSeedBodyIsRecordedWholeOrTheCaptureFails) {
  vorlane_test::TestBrowser browser;
  {
    services::BrowserAttachService service;
    constexpr int kPad = 25 * 1024 * 1024;
    const std::string page_url = product("B0E2E00006", "?pad_bytes=" + std::to_string(kPad));
    const auto record = service.capture_seed_request(
        {.asin = "B0E2E00006", .country = "us", .page_url = page_url, .cdp_url = browser.cdp_url(), .timeout_seconds = 30});
    const json body = json::parse(record.request_body);
    EXPECT_EQ(body.at("pad").get<std::string>().size(), static_cast<std::size_t>(kPad));
    EXPECT_EQ(record.tab_id, vorlane_test::kDefaultTab);
  }
  {
    automation::cdp::ClientOptions small;
    small.browser.max_resource_buffer_size = 2 * 1024 * 1024;
    services::BrowserAttachService service({.load_client = [small] {
      return std::unique_ptr<automation::Client>(std::make_unique<automation::cdp::CdpClient>(small));
    }});
    const std::string page_url = product("B0E2E00007", "?pad_bytes=" + std::to_string(3 * 1024 * 1024));
    try {
      service.capture_seed_request(
          {.asin = "B0E2E00007", .country = "us", .page_url = page_url, .cdp_url = browser.cdp_url(), .timeout_seconds = 15});
      FAIL() << "a record without its body was returned";
    } catch (const domain::SeedRequestNotCapturedError& error) {
      EXPECT_EQ(std::string(error.what()), std::string(capture::kSeedBodyUnavailable) + page_url);
      try {
        std::rethrow_if_nested(error);
        FAIL() << "no cause";
      } catch (const automation::RequestBodyUnavailableError& cause) {
        EXPECT_NE(std::string(cause.what()).find("/rufus/cl/streaming"), std::string::npos) << cause.what();
      }
    }
  }
}

// A browser this call launched (through the test wrapper, on the owned profile
// of a free port) is closed after the capture unless it is kept open.
TEST_F(CaptureEndToEnd, LaunchedBrowserIsClosedAfterCaptureUnlessKeptOpen) {
  enum class Keep { kNo, kKeepChromeOpen, kCallbackAnswersTrue };
  for (const Keep keep : {Keep::kNo, Keep::kKeepChromeOpen, Keep::kCallbackAnswersTrue}) {
    SCOPED_TRACE(static_cast<int>(keep));
    vorlane_test::TempHome home;
    vorlane_test::LaunchedBrowserWatch watch;
    services::BrowserAttachService service;
    const int port = vorlane_test::free_port();
    const std::string cdp_url = "http://127.0.0.1:" + std::to_string(port);
    int callback_calls = 0;
    const auto record = service.capture_seed_request({
        .asin = "B0E2E00003",
        .country = "us",
        .page_url = product("B0E2E00003"),
        .cdp_url = cdp_url,
        .timeout_seconds = 20,
        .keep_chrome_open = keep == Keep::kKeepChromeOpen,
        .chrome_path = vorlane_test::chromium_wrapper_path().string(),
        .launch_if_needed = true,
        .on_captured = [&](automation::Page& page, const domain::SeedRequestRecord& seen) -> std::optional<bool> {
          ++callback_calls;
          EXPECT_EQ(page.url(), product("B0E2E00003"));  // the live tab
          EXPECT_EQ(seen.tab_id, vorlane_test::kDefaultTab);
          return keep == Keep::kCallbackAnswersTrue;
        },
    });
    EXPECT_EQ(record.tab_id, vorlane_test::kDefaultTab);
    EXPECT_EQ(callback_calls, 1);
    ASSERT_EQ(watch.pids().size(), 1u);
    if (keep == Keep::kNo) {
      EXPECT_TRUE(watch.wait_all_exited(milliseconds(15000)));
    } else {
      EXPECT_TRUE(watch.any_alive());
      EXPECT_TRUE(vorlane_test::wait_for_cdp_port(port, milliseconds(2000)));  // still answering
    }
  }
}

// Capture connections in a person's busy browser: tabs that open and close
// pop-ups, retitle themselves, show a dialog. A capture hears only of the tabs
// it opens (fifty captures at once would otherwise each hear of all fifty), a
// pop-up of its product page is not its page, and the state it reads still
// covers every tab.
TEST_F(CaptureEndToEnd, ACaptureHearsOnlyOfItsOwnTabsInABusyBrowser) {
  vorlane_test::TestBrowser browser({.extra_args = {"--disable-popup-blocking"}});
  // Another client that hears of every tab: what the busy tabs cost a connection that listens.
  std::atomic<int> created_seen_by_person{0};
  automation::cdp::ClientOptions person_options;
  person_options.browser.router.tap = [&](std::string_view m) {
    if (m.find("\"Target.targetCreated\"") != std::string_view::npos) ++created_seen_by_person;
  };
  automation::cdp::CdpClient person(person_options);
  person.start();
  auto person_context = person.connect_over_cdp(automation::CdpEndpoint::parse(browser.cdp_url()))->contexts().at(0);
  auto busy = person_context->new_page();
  busy->goto_url(server_.origin("www.amazon.com") + "/dp/B0BUSY?no_seed=1", {.timeout = milliseconds(15000)});
  busy->evaluate("() => { setInterval(() => { const w = window.open('about:blank'); setTimeout(() => w && w.close(), 40);"
                 " document.title = 'busy ' + Math.random(); }, 60); }");
  auto other_site = person_context->new_page();
  other_site->goto_url(server_.origin("www.amazon.co.uk") + "/blank", {.timeout = milliseconds(15000)});
  other_site->evaluate("() => { localStorage.setItem('person-key', 'person-value'); }");
  vorlane_test::DialogTab dialog(browser.cdp_url(), server_.origin("www.amazon.de") + "/blank");

  std::mutex mu;
  std::map<std::string, int> target_events;  // method -> count, on the capture's connection
  std::vector<std::string> pages_attached;
  automation::cdp::ClientOptions capture_options;
  capture_options.browser.router.tap = [&](std::string_view m) {
    const auto at = m.find("\"method\":\"Target.");
    if (at == std::string_view::npos) return;
    const json message = json::parse(m, nullptr, false);
    if (!message.is_object() || !message.contains("method")) return;
    std::lock_guard lock(mu);
    const std::string method = message.at("method");
    ++target_events[method];
    if (method == "Target.attachedToTarget" && message["params"]["targetInfo"].value("type", "") == "page")
      pages_attached.push_back(message["params"]["targetInfo"].value("url", ""));
  };
  services::BrowserAttachService service({.load_client = [&]() -> std::unique_ptr<automation::Client> {
    return std::make_unique<automation::cdp::CdpClient>(capture_options);
  }});
  const auto take_events = [&] {
    std::lock_guard lock(mu);
    auto events = std::exchange(target_events, {});
    events.erase("Target.attachedToTarget");
    events.erase("Target.detachedFromTarget");
    return std::make_pair(events, std::exchange(pages_attached, {}));
  };

  // The product page opens a pop-up (another product, which sends its own
  // seed); the capture's callback keeps the connection until it has.
  const std::string popup = server_.origin("www.amazon.com") + "/dp/B0POPUP00";
  const auto popup_sent_seed = [&] {
    for (const auto& r : server_.requests_with_path_prefix("/rufus/cl/streaming"))
      if (r.body.find("B0POPUP00") != std::string::npos) return true;
    return false;
  };
  const int created_before = created_seen_by_person;
  const auto record = service.capture_seed_request(
      {.asin = "B0OWNTAB01",
       .country = "us",
       .page_url = product("B0OWNTAB01", "?popup=" + popup),
       .cdp_url = browser.cdp_url(),
       .timeout_seconds = 15,
       .on_captured = [&](automation::Page& page, const domain::SeedRequestRecord&) -> std::optional<bool> {
         for (auto end = std::chrono::steady_clock::now() + milliseconds(10000);
              !popup_sent_seed() && std::chrono::steady_clock::now() < end;)
           page.wait_for_timeout(milliseconds(20));
         return std::nullopt;
       }});
  EXPECT_EQ(json::parse(record.request_body).at("asin"), "B0OWNTAB01");
  EXPECT_TRUE(popup_sent_seed());
  EXPECT_GT(created_seen_by_person, created_before) << "the busy tab opened nothing during the capture";
  auto [events, pages] = take_events();
  EXPECT_EQ(events, (std::map<std::string, int>{}));
  EXPECT_EQ(pages, std::vector<std::string>{"about:blank"});

  // Many products over one connection: again only its own tabs.
  std::vector<services::ProductPage> products;
  for (const char* asin : {"B0OWNTAB02", "B0OWNTAB03", "B0OWNTAB04"}) products.push_back({asin, product(asin)});
  const auto outcomes = service.capture_seed_requests(
      {.products = products, .country = "us", .cdp_url = browser.cdp_url(), .timeout_seconds = 15, .parallel = 2});
  for (std::size_t k = 0; k < outcomes.size(); ++k) {
    ASSERT_TRUE(std::holds_alternative<domain::SeedRequestRecord>(outcomes[k])) << k;
    EXPECT_EQ(json::parse(std::get<domain::SeedRequestRecord>(outcomes[k]).request_body).at("asin"), products[k].asin);
  }
  std::tie(events, pages) = take_events();
  EXPECT_EQ(events, (std::map<std::string, int>{}));
  EXPECT_EQ(pages, (std::vector<std::string>(3, "about:blank")));

  // The state read with the seed still holds every tab's storage.
  nlohmann::ordered_json state;
  service.capture_seed_request({.asin = "B0OWNTAB05",
                                .country = "us",
                                .page_url = product("B0OWNTAB05"),
                                .cdp_url = browser.cdp_url(),
                                .timeout_seconds = 15,
                                .storage_state = &state});
  bool found = false;
  for (const auto& origin : state.at("origins"))
    if (origin.at("origin") == server_.origin("www.amazon.co.uk"))
      for (const auto& item : origin.at("localStorage")) found = found || item.at("name") == "person-key";
  EXPECT_TRUE(found) << state.dump();
  person.stop();
}

// The request filter on a real context: the advertising host (its HTTPS
// port mapped to the local server) is reached before the filter and never after.
TEST_F(CaptureEndToEnd, RequestFilterKeepsAdvertisingRequestsOffTheNetwork) {
  const std::string ad_host = capture::kAdvertisingHost;
  vorlane_test::TestBrowser browser({.extra_args = {"--host-resolver-rules=MAP " + ad_host + " 127.0.0.1:" +
                                                    std::to_string(server_.port()) + ", MAP * 127.0.0.1"}});
  auto client = automation::default_client_loader()();
  client->start();
  auto connected = client->connect_over_cdp(automation::CdpEndpoint::parse(browser.cdp_url()));
  auto context = connected->contexts().at(0);
  auto page = context->new_page();
  page->goto_url(server_.origin("www.amazon.com") + "/blank", {.timeout = std::chrono::milliseconds(15000)});

  auto fetch = [&](const std::string& url) {
    return page->evaluate("() => fetch(" + json(url).dump() +
                          ", {mode: 'no-cors', cache: 'no-store'}).then(() => 'ok', e => 'failed: ' + e)");
  };
  auto ad_requests = [&] {
    std::vector<std::string> targets;
    for (const auto& r : server_.requests())
      if (r.host.rfind(ad_host, 0) == 0) targets.push_back(r.target);
    return targets;
  };

  EXPECT_EQ(fetch("https://" + ad_host + "/x/getad?before=1"), "ok");
  ASSERT_TRUE(server_.wait_for_request("/x/getad", milliseconds(5000))) << "the mapping to the local server failed";

  capture::install_watch_login_request_filters(*context);
  EXPECT_NE(fetch("https://" + ad_host + "/x/getad?after=1"), "ok");
  // A later tab of the same context is covered too.
  auto later = context->new_page();
  later->goto_url(server_.origin("www.amazon.com") + "/blank", {.timeout = std::chrono::milliseconds(15000)});
  EXPECT_NE(later->evaluate("() => fetch('https://" + ad_host +
                            "/x/c/click?later=1', {mode: 'no-cors'}).then(() => 'ok', e => 'failed')"),
            "ok");
  EXPECT_EQ(fetch(server_.origin("www.amazon.com") + "/ping?i=control"), "ok");
  EXPECT_TRUE(server_.wait_for_request("/ping", milliseconds(5000)));

  EXPECT_EQ(ad_requests(), (std::vector<std::string>{"/x/getad?before=1"}));
  client->stop();
}

}  // namespace
