// The watch-login flow against real headless Chromium and the imitation
// marketplace under real marketplace host names mapped to loopback. Page
// scripts stand in for the person: the login page sets the login cookie after
// a delay; the service itself only navigates and waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/marketplace_pages.hpp"
#include "support/marketplace_server.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/capture/guards.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"
#include "vorlane/amazon_rufus/services/diagnostics/page_trace.hpp"

namespace {

namespace services = vorlane::amazon_rufus::services;
namespace domain = vorlane::amazon_rufus::domain;
namespace capture = vorlane::amazon_rufus::services::capture;
using nlohmann::json;
using std::chrono::milliseconds;

// The trace switch on for one test, and standard output captured meanwhile.
class TraceCapture {
 public:
  TraceCapture() {
    if (const char* old = std::getenv(services::diagnostics::kDebugPagesVariable)) old_ = old;
    vorlane_test::set_env(services::diagnostics::kDebugPagesVariable, "1");
    testing::internal::CaptureStdout();
  }
  ~TraceCapture() {
    if (!taken_) (void)testing::internal::GetCapturedStdout();
    restore();
  }
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  void restore() {
    if (old_) {
      vorlane_test::set_env(services::diagnostics::kDebugPagesVariable, old_->c_str());
    } else {
      vorlane_test::set_env(services::diagnostics::kDebugPagesVariable, std::nullopt);
    }
  }
  std::optional<std::string> old_;
  bool taken_ = false;
};

struct TraceLine {
  std::string event;
  std::string page_id;
  std::string source;
  std::string url;
};

std::vector<TraceLine> parse_trace(const std::string& out) {
  static const std::regex kLine(R"(\[rufus-debug-pages\] event=(\S+) page_id=(\d+) source=(\S+) url=(\S+))");
  std::vector<TraceLine> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    const std::string text = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::smatch match;
    if (std::regex_match(text, match, kLine)) {
      lines.push_back({match[1], match[2], match[3], match[4]});
    } else {
      ADD_FAILURE() << "not a trace line: " << text;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

bool has_cookie(const json& storage_state, const std::string& name) {
  if (!storage_state.contains("cookies")) return false;
  for (const auto& cookie : storage_state["cookies"]) {
    if (cookie.value("name", "") == name) return true;
  }
  return false;
}

// Tabs of the browser, as its DevTools endpoint lists them.
json list_tabs(int port) {
  const auto answer = vorlane_test::local_http_get(port, "/json/list");
  if (!answer || answer->status != 200) return json::array();
  json tabs = json::array();
  for (const auto& target : json::parse(answer->body)) {
    if (target.value("type", "") == "page") tabs.push_back(target);
  }
  return tabs;
}

std::string timeout_message(int seconds, const std::string& country, const std::string& page_url) {
  return "未捕获 /rufus/cl/streaming。已监听目标国家站点登录页并等待 " + std::to_string(seconds) + " 秒；请确认 " +
         country + " 站点已登录且目标商品页支持 Rufus: " + page_url;
}

// Sends a seed request like the product page does, from page script.
std::string send_seed_js(const std::string& tab, const std::string& asin) {
  return "fetch('/rufus/cl/streaming?marketplace=test', {method: 'POST', headers: {'content-type': "
         "'application/json'}, body: JSON.stringify({tabId: '" + tab + "', asin: '" + asin + "'})});";
}

vorlane_test::Response html_page(const std::string& title, const std::string& body) {
  return {.body = "<!doctype html><html><head><title>" + title + "</title></head><body>" + body + "</body></html>"};
}

class WatchLoginEndToEnd : public testing::Test {
 protected:
  std::string origin() const { return server_.origin("www.amazon.com"); }
  std::string product(const std::string& asin, const std::string& query = "") const {
    return origin() + "/dp/" + asin + query;
  }

  vorlane_test::MarketplaceServer server_;
};

TEST_F(WatchLoginEndToEnd, LoginSeenThenProductTabOpenedAndItsSeedReturnedWithTheLoginCookie) {
  vorlane_test::TestBrowser browser;
  services::BrowserAttachService service;
  const std::string marketplace_url = origin() + "/ap/signin?login_after_ms=1500&openid.return_to=secret";
  const std::string page_url = product("B0E2E00010");
  // When the seed reaches the marketplace, to see how soon the call returns it.
  std::optional<std::chrono::steady_clock::time_point> seed_arrived;
  std::thread seed_watch([&] {
    if (server_.wait_for_request("/rufus/cl/streaming", milliseconds(40000))) {
      seed_arrived = std::chrono::steady_clock::now();
    }
  });
  TraceCapture trace;
  const auto result = service.watch_login_and_capture_seed_request({
      .asin = "b0e2e00010",
      .country = " us",
      .marketplace_url = marketplace_url,
      .page_url = page_url,
      .cdp_url = browser.cdp_url(),
      .timeout_seconds = 30,
      .launch_if_needed = false,
  });
  const auto returned = std::chrono::steady_clock::now();
  const auto lines = parse_trace(trace.take());
  seed_watch.join();

  // Polled at most once a second: the record comes back about a second after the request.
  ASSERT_TRUE(seed_arrived);
  const auto latency = std::chrono::duration_cast<milliseconds>(returned - *seed_arrived);
  RecordProperty("seed_to_return_ms", static_cast<int>(latency.count()));
  EXPECT_LT(latency, milliseconds(3000));

  EXPECT_TRUE(result.login_detected);
  EXPECT_TRUE(has_cookie(result.storage_state, "at-main")) << result.storage_state.dump();
  EXPECT_EQ(result.seed_request.tab_id, vorlane_test::kDefaultTab);
  EXPECT_EQ(result.seed_request.page_url, page_url);
  EXPECT_EQ(result.seed_request.asin, "B0E2E00010");
  EXPECT_EQ(result.seed_request.country, "US");
  EXPECT_NE(result.seed_request.request_url.find("/rufus/cl/streaming"), std::string::npos);
  ASSERT_TRUE(service.current_page);
  EXPECT_EQ(service.current_page->url(), page_url);
  // The seed went out once the login had been seen, i.e. after the cookie was set.
  const auto set_login = server_.requests_with_path_prefix("/test/set-login");
  ASSERT_EQ(set_login.size(), 1u);
  EXPECT_TRUE(vorlane_test::request_cookie(server_.requests_with_path_prefix("/rufus/cl/streaming").at(0), "at-main"));

  // The tab open before the call, then the two service tabs, each navigated once;
  // no query ever reaches the trace.
  std::vector<std::string> seen;
  for (const auto& line : lines) {
    seen.push_back(line.event + " " + line.source);
    EXPECT_EQ(line.url.find('?'), std::string::npos) << line.url;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"created existing", "created vorlane-login", "navigated vorlane-login",
                                            "created vorlane-product", "navigated vorlane-product"}));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2].url, origin() + "/ap/signin");
  EXPECT_EQ(lines[4].url, page_url);
  EXPECT_EQ(lines[1].page_id, lines[2].page_id);
  EXPECT_NE(lines[2].page_id, lines[4].page_id);
  EXPECT_TRUE(browser.alive());  // attached, so never closed
}

TEST_F(WatchLoginEndToEnd, SeedFromATabOpenBeforeTheCallIsReturnedBeforeAnyLogin) {
  // The early tab sends its seed once the login page has been asked for, i.e.
  // once the call has taken the open tabs under watch.
  std::atomic<bool> login_page_asked{false};
  server_.handle("/ap/signin", [&](const vorlane_test::ReceivedRequest& request) {
    login_page_asked = true;
    return *vorlane_test::builtin_page(request);
  });
  server_.handle("/test/go", [&](const vorlane_test::ReceivedRequest&) {
    return vorlane_test::Response{.content_type = "text/plain", .body = login_page_asked ? "yes" : "no"};
  });
  server_.serve("/test/early", html_page("Early", "<div id=\"nav-tools\">Hello, Sign in Account &amp; Lists</div><script>"
                                                  "(async function poll() {"
                                                  "  const go = await (await fetch('/test/go')).text();"
                                                  "  if (go === 'yes') { " + send_seed_js("early-tab", "B0E2E00011") + " }"
                                                  "  else setTimeout(poll, 100);"
                                                  "})();</script>"));
  const std::string early_url = origin() + "/test/early?ref=before";
  vorlane_test::TestBrowser browser({.extra_args = {early_url}});
  services::BrowserAttachService service;
  const auto result = service.watch_login_and_capture_seed_request({
      .asin = "B0E2E00011",
      .country = "us",
      .marketplace_url = origin() + "/ap/signin",
      .page_url = product("B0E2E00099"),
      .cdp_url = browser.cdp_url(),
      .timeout_seconds = 30,
      .launch_if_needed = false,
  });
  EXPECT_FALSE(result.login_detected);
  EXPECT_EQ(result.seed_request.tab_id, "early-tab");
  EXPECT_EQ(result.seed_request.page_url, early_url);
  EXPECT_TRUE(server_.requests_with_path_prefix("/dp/B0E2E00099").empty());  // no product tab
  ASSERT_TRUE(service.current_page);
  EXPECT_EQ(service.current_page->url(), origin() + "/ap/signin");
}

TEST_F(WatchLoginEndToEnd, AdvertisingPopUpOfAMarketplacePageIsClosedAndTraced) {
  vorlane_test::TestBrowser browser({.extra_args = {"--disable-popup-blocking"}});
  services::BrowserAttachService service;
  // On the advertising host, with the server's port: the tab loads and shows it.
  const std::string ad_url =
      "https://" + std::string(capture::kAdvertisingHost) + ":" + std::to_string(server_.port()) + "/blank?adid=7";
  // The product page opens the pop-up and sends its seed only once the pop-up
  // has been closed: without the tab guard the call would time out.
  server_.serve("/test/opens-ad", html_page("Opens an ad", "<script>"
                                                           "window.addEventListener('load', function () {"
                                                           "  const ad = window.open('" + ad_url + "');"
                                                           "  const check = setInterval(function () {"
                                                           "    if (ad && ad.closed) { clearInterval(check); " +
                                                           send_seed_js("after-ad", "B0E2E00012") + " }"
                                                           "  }, 100);"
                                                           "});</script>"));
  const std::string page_url = origin() + "/test/opens-ad?asin=B0E2E00012";
  TraceCapture trace;
  const auto result = service.watch_login_and_capture_seed_request({
      .asin = "B0E2E00012",
      .country = "us",
      .marketplace_url = origin() + "/ap/signin?login_after_ms=200",
      .page_url = page_url,
      .cdp_url = browser.cdp_url(),
      .timeout_seconds = 30,
      .launch_if_needed = false,
  });
  const auto lines = parse_trace(trace.take());
  EXPECT_TRUE(result.login_detected);
  EXPECT_EQ(result.seed_request.tab_id, "after-ad");

  const std::string shown_ad = "https://" + std::string(capture::kAdvertisingHost) + ":" +
                               std::to_string(server_.port()) + "/blank";
  std::optional<std::string> popup_id;
  bool closed = false;
  for (const auto& line : lines) {
    if (line.source != "external") continue;
    if (line.event == "created") popup_id = line.page_id;
    if (line.event == "closed" && popup_id && line.page_id == *popup_id) {
      closed = true;
      EXPECT_EQ(line.url, shown_ad);
    }
  }
  ASSERT_TRUE(popup_id) << "no external tab was traced";
  EXPECT_TRUE(closed) << "the pop-up was not closed";
  for (const auto& tab : list_tabs(browser.port())) {
    EXPECT_NE(tab.value("url", "").rfind("https://" + std::string(capture::kAdvertisingHost), 0), 0u) << tab.dump();
  }
}

// As on the real site: the marketplace and the pop-up on the default port 443
// (mapped to the local server). The request filter aborts the pop-up's load, so
// the tab shows the browser's error page; the guard must still see the address
// it tried.
TEST_F(WatchLoginEndToEnd, AdvertisingPopUpOnTheDefaultPortIsClosedThoughTheFilterAbortedItsLoad) {
  vorlane_test::TestBrowser browser(
      {.extra_args = {"--disable-popup-blocking", vorlane_test::default_https_port_flag(server_.port())}});
  services::BrowserAttachService service;
  const std::string ad_url = "https://" + std::string(capture::kAdvertisingHost) + "/x/c/click?adid=7";
  server_.serve("/test/opens-ad", html_page("Opens an ad", "<script>"
                                                           "window.addEventListener('load', function () {"
                                                           "  const ad = window.open('" + ad_url + "');"
                                                           "  const check = setInterval(function () {"
                                                           "    if (ad && ad.closed) { clearInterval(check); " +
                                                           send_seed_js("after-ad", "B0E2E00016") + " }"
                                                           "  }, 100);"
                                                           "});</script>"));
  const std::string market = "https://www.amazon.com";
  const auto result = service.watch_login_and_capture_seed_request({
      .asin = "B0E2E00016",
      .country = "us",
      .marketplace_url = market + "/ap/signin?login_after_ms=200",
      .page_url = market + "/test/opens-ad?asin=B0E2E00016",
      .cdp_url = browser.cdp_url(),
      .timeout_seconds = 20,
      .launch_if_needed = false,
  });
  EXPECT_TRUE(result.login_detected);
  EXPECT_EQ(result.seed_request.tab_id, "after-ad");
  EXPECT_EQ(result.seed_request.page_url, market + "/test/opens-ad?asin=B0E2E00016");
  // The pages really came over port 443, and the pop-up's load never did.
  EXPECT_FALSE(server_.requests_with_path_prefix("/test/opens-ad").empty());
  EXPECT_TRUE(server_.requests_with_path_prefix("/x/c/click").empty());
  for (const auto& tab : list_tabs(browser.port())) {
    EXPECT_NE(tab.value("url", "").rfind("https://" + std::string(capture::kAdvertisingHost), 0), 0u) << tab.dump();
  }
}

// Tabs of a person's browser that answer nothing: an alert() left open (before
// the call, or opened while it runs) or pages stuck in a script. Neither the
// request filter's set-up, nor the login detection, nor the storage read may
// wait on them: the login, seen after 1.5 s, and the seed come through as fast
// as without them, well within the budget.
TEST_F(WatchLoginEndToEnd, DialogsAndHungTabsStallNothing) {
  std::atomic<bool> login_page_asked{false};
  server_.handle("/ap/signin", [&](const vorlane_test::ReceivedRequest& request) {
    login_page_asked = true;
    return *vorlane_test::builtin_page(request);
  });
  server_.handle("/test/go", [&](const vorlane_test::ReceivedRequest&) {
    return vorlane_test::Response{.content_type = "text/plain", .body = login_page_asked ? "yes" : "no"};
  });
  server_.serve("/test/blank", html_page("Blank", ""));
  server_.serve("/test/dialog-later", html_page("Dialog", std::string("<script>(async function poll() {"
                                                                      "  const go = await (await fetch('/test/go')).text();"
                                                                      "  if (go !== 'yes') return setTimeout(poll, 50);"
                                                                      "  navigator.sendBeacon('/test/dialog-opening');"
                                                                      "  alert('later');"
                                                                      "  navigator.sendBeacon('") +
                                                              vorlane_test::DialogTab::kDialogClosedPath + "');"
                                                              "})();</script>"));
  server_.serve("/test/hang", html_page("Busy", "<script>setTimeout(function () { for (;;) {} }, 100);</script>"));
  const auto on = [&](const std::string& host, const std::string& path) { return server_.origin(host) + path; };

  struct Case {
    const char* label;
    std::vector<std::string> tabs;  // open before the call
    bool dialog_before = false;
  };
  const std::vector<Case> cases = {
      {"a dialog open before the call", {}, true},
      {"a dialog opened during the call", {on("news.example", "/test/dialog-later")}},
      {"three hung tabs",
       {on("busy-a.example", "/test/hang"), on("busy-b.example", "/test/hang"), on("busy-c.example", "/test/hang")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.clear_requests();
    login_page_asked = false;
    vorlane_test::TestBrowser browser;
    vorlane_test::open_tabs(browser.cdp_url(), c.tabs);
    std::optional<vorlane_test::DialogTab> dialog;
    if (c.dialog_before) dialog.emplace(browser.cdp_url(), on("news.example", "/test/blank"));
    services::BrowserAttachService service;
    const auto started = std::chrono::steady_clock::now();
    try {
      const auto result = service.watch_login_and_capture_seed_request({
          .asin = "B0E2E00017",
          .country = "us",
          .marketplace_url = origin() + "/ap/signin?login_after_ms=1500",
          .page_url = product("B0E2E00017"),
          .cdp_url = browser.cdp_url(),
          .timeout_seconds = 20,
          .launch_if_needed = false,
      });
      EXPECT_TRUE(result.login_detected);
      EXPECT_EQ(result.seed_request.asin, "B0E2E00017");
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    // The dialogs were really open all along.
    if (c.label == cases[1].label) EXPECT_FALSE(server_.requests_with_path_prefix("/test/dialog-opening").empty());
    EXPECT_TRUE(server_.requests_with_path_prefix(vorlane_test::DialogTab::kDialogClosedPath).empty());
  }
}

TEST_F(WatchLoginEndToEnd, LoginTabClosedByThePersonEndsWithThePageClosedMessage) {
  vorlane_test::TestBrowser browser;
  services::BrowserAttachService service;
  std::atomic<bool> done{false};
  std::atomic<bool> closed_it{false};
  // The person closes the login tab a moment after it appeared.
  std::thread person([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < give_up) {
      for (const auto& tab : list_tabs(browser.port())) {
        if (tab.value("url", "").find("/ap/signin") == std::string::npos) continue;
        std::this_thread::sleep_for(milliseconds(1500));
        vorlane_test::local_http_get(browser.port(), "/json/close/" + tab.value("id", ""));
        closed_it = true;
        return;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  std::string message;
  try {
    service.watch_login_and_capture_seed_request({
        .asin = "B0E2E00013",
        .country = "us",
        .marketplace_url = origin() + "/ap/signin",
        .page_url = product("B0E2E00013"),
        .cdp_url = browser.cdp_url(),
        .timeout_seconds = 20,
        .launch_if_needed = false,
    });
  } catch (const domain::SeedRequestNotCapturedError& error) {
    message = error.what();
  }
  done = true;
  person.join();
  EXPECT_TRUE(closed_it);
  EXPECT_EQ(message, capture::kPageClosedMessage);
}

TEST_F(WatchLoginEndToEnd, BudgetRunsOutWithTheSixPieceMessage) {
  vorlane_test::TestBrowser browser;
  services::BrowserAttachService service;
  const std::string page_url = product("B0E2E00014", "?no_seed=1");
  const auto started = std::chrono::steady_clock::now();
  try {
    service.watch_login_and_capture_seed_request({
        .asin = "B0E2E00014",
        .country = "  jp ",
        .marketplace_url = origin() + "/ap/signin?login_after_ms=100",
        .page_url = page_url,
        .cdp_url = browser.cdp_url(),
        .timeout_seconds = 3,
        .launch_if_needed = false,
    });
    ADD_FAILURE() << "no time-out";
  } catch (const domain::SeedRequestNotCapturedError& error) {
    EXPECT_EQ(std::string(error.what()), timeout_message(3, "JP", page_url));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, milliseconds(2900));
  EXPECT_LT(took, milliseconds(9000));
  // The login was seen and the product tab opened; it simply never sent a seed.
  EXPECT_FALSE(server_.requests_with_path_prefix("/dp/B0E2E00014").empty());
  ASSERT_TRUE(service.current_page);
  EXPECT_EQ(service.current_page->url(), page_url);
  EXPECT_TRUE(browser.alive());
}

// The product page sends its seed but never reaches DOMContentLoaded, so its
// navigation uses up the budget: the seed is returned all the same.
TEST_F(WatchLoginEndToEnd, SeedOfAProductPageWhoseNavigationRunsOutTheBudgetIsReturned) {
  vorlane_test::TestBrowser browser;
  services::BrowserAttachService service;
  const std::string page_url = product("B0E2E00015", "?stall=1&seed_delay_ms=300");
  const auto started = std::chrono::steady_clock::now();
  const auto result = service.watch_login_and_capture_seed_request({
      .asin = "B0E2E00015",
      .country = "us",
      .marketplace_url = origin() + "/ap/signin?login_after_ms=100",
      .page_url = page_url,
      .cdp_url = browser.cdp_url(),
      .timeout_seconds = 10,  // room for the login part on a slow machine
      .launch_if_needed = false,
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(20000));
  EXPECT_TRUE(result.login_detected);
  EXPECT_EQ(result.seed_request.tab_id, vorlane_test::kDefaultTab);
  EXPECT_EQ(result.seed_request.page_url, page_url);
  EXPECT_TRUE(has_cookie(result.storage_state, "at-main"));
}

// A browser this call launched (through the test wrapper, on the owned profile
// of a free port) is closed at the end only with close_browser.
TEST_F(WatchLoginEndToEnd, LaunchedBrowserIsClosedOnlyWithCloseBrowser) {
  for (const bool close_browser : {true, false}) {
    SCOPED_TRACE(close_browser);
    vorlane_test::TempHome home;
    vorlane_test::LaunchedBrowserWatch watch;
    services::BrowserAttachService service;
    const int port = vorlane_test::free_port();
    const std::string page_url = product("B0E2E00015", "?no_seed=1");
    EXPECT_THROW(service.watch_login_and_capture_seed_request({
                     .asin = "B0E2E00015",
                     .country = "us",
                     .marketplace_url = origin() + "/ap/signin",
                     .page_url = page_url,
                     .cdp_url = "http://127.0.0.1:" + std::to_string(port),
                     // Also the endpoint wait, which covers the browser's start.
                     .timeout_seconds = 6,
                     .chrome_path = vorlane_test::chromium_wrapper_path().string(),
                     .launch_if_needed = true,
                     .close_browser = close_browser,
                 }),
                 domain::SeedRequestNotCapturedError);
    ASSERT_EQ(watch.pids().size(), 1u);
    if (close_browser) {
      EXPECT_TRUE(watch.wait_all_exited(milliseconds(15000)));
    } else {
      EXPECT_TRUE(watch.any_alive());
      EXPECT_TRUE(vorlane_test::wait_for_cdp_port(port, milliseconds(2000)));
    }
  }
}

}  // namespace
