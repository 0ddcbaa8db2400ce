// watch_login_and_capture_seed_request on the automation fake and a fake
// operating system: the endpoint's /json/version is answered by the test, and
// a "launch" starts nothing, its program exiting at once. The endpoint refuses
// the probe that precedes a launch, so the service honestly reports that it
// launched the browser.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_automation.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_env.hpp"
#include "support/temp_home.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/capture/guards.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"
#include "vorlane/amazon_rufus/services/operation.hpp"

namespace {

namespace services = vorlane::amazon_rufus::services;
namespace domain = vorlane::amazon_rufus::domain;
using vorlane_test::FakeContext;
using vorlane_test::FakePage;
using Json = nlohmann::json;

const std::string kMarketplaceUrl = "https://www.amazon.com/";
const std::string kPageUrl = "https://www.amazon.com/dp/B0ABC12345?ref=x";
const std::string kSeedUrl = "https://www.amazon.com/rufus/cl/streaming?marketplace=test";
const std::string kRoute = std::string("route https://") + vorlane::amazon_rufus::services::capture::kAdvertisingHost + "/**";

std::string timeout_message(const std::string& seconds, const std::string& country, const std::string& page_url) {
  return "未捕获 /rufus/cl/streaming。已监听目标国家站点登录页并等待 " + seconds + " 秒；请确认 " + country +
         " 站点已登录且目标商品页支持 Rufus: " + page_url;
}

Json logged_in_state() {
  return Json{{"cookies", Json::array({Json{{"name", "at-main"}, {"domain", ".amazon.com"}, {"value", "v"}}})},
              {"origins", Json::array()}};
}

Json signed_out_state() { return Json{{"cookies", Json::array()}, {"origins", Json::array()}}; }

// What a call threw, read while it is caught: a copy would lose the nested cause.
struct Thrown {
  std::string message;
  bool has_cause = false;
  std::string chain;  // "outer <- inner <- ..."
  const char* what() const { return message.c_str(); }
};

template <class Error>
Thrown expect_thrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    Thrown thrown{.message = error.what(), .chain = vorlane_test::describe(error)};
    try {
      std::rethrow_if_nested(error);
    } catch (...) {
      thrown.has_cause = true;
    }
    return thrown;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "other error: " << vorlane_test::describe(other);
    return {};
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

class WatchLogin : public testing::Test {
 protected:
  void SetUp() override {
    env_.serve_devtools(cdp_url_, &refusals_left_);
    // Never run; it only has to be there.
    std::ofstream(chrome_) << "#!/bin/sh\n";
    env_.on_start = [](vorlane_test::FakeProgram& program) { program.exit = platform::ExitStatus{}; };
    context_->storage_state_value = signed_out_state();
  }

  // With `launch`, the first probe is refused and the quick-exit script is
  // "launched"; `extra_refusals` more answers are refused while the attach step
  // polls (each poll costs 0.25 s of fake time).
  services::WatchLoginAndCaptureSeedRequestOptions options(int timeout_seconds = 5, bool launch = false,
                                                           bool close_browser = false, int extra_refusals = 0) {
    refusals_left_ = (launch ? 1 : 0) + extra_refusals;
    // The browser at the endpoint is the one launched.
    browser_->process_id = env_.upcoming_pid();
    return {
        .asin = " b0abc12345 ",
        .country = "us",
        .marketplace_url = kMarketplaceUrl,
        .page_url = kPageUrl,
        .cdp_url = cdp_url_,
        .timeout_seconds = timeout_seconds,
        .chrome_path = chrome_.string(),
        .launch_if_needed = launch,
        .close_browser = close_browser,
    };
  }

  // Every tab the service opens lands where it was sent; the product page sends
  // the seed `delay_seconds` after its DOMContentLoaded (never with nullopt).
  void product_page_sends_seed(std::optional<double> delay_seconds = 0.0) {
    context_->during_new_page = [=](FakeContext&, const std::shared_ptr<FakePage>& tab) {
      tab->goto_script = [=](FakePage& page, const std::string& url, const automation::GotoOptions&) {
        page.set_url(url == kPageUrl ? kPageUrl + "&th=1" : url);
        page.emit_frame_navigated();
        if (url != kPageUrl || !delay_seconds) return;
        page.hub().post_after(*delay_seconds, [&page] { page.emit_request(kSeedUrl, R"({"tabId":"T-P"})"); });
      };
    };
  }

  // The person finishes logging in at fake time `at`.
  void login_cookie_from(double at) {
    context_->storage_state_script = [this, at] {
      return clock_.now() >= at ? logged_in_state() : signed_out_state();
    };
  }

  int count_calls(const std::string& entry) const {
    const auto& calls = browser_->calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), entry));
  }

  std::vector<std::string> calls_of(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& call : browser_->calls()) {
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
  }

  vorlane_test::TempHome home_;
  int refusals_left_ = 0;
  // A person's browser: the default port.
  std::string cdp_url_ = "http://127.0.0.1:9222";
  std::filesystem::path chrome_ = home_.path() / "chrome";
  vorlane_test::FakeClock clock_;
  vorlane_test::FakeEnv env_{clock_, home_.path()};
  std::shared_ptr<vorlane_test::FakeBrowser> browser_ = std::make_shared<vorlane_test::FakeBrowser>(&clock_);
  std::shared_ptr<FakeContext> context_ = browser_->add_context();
  std::shared_ptr<vorlane_test::FakeClient> client_ = std::make_shared<vorlane_test::FakeClient>(browser_);
  services::BrowserAttachService service_{{.load_client = vorlane_test::loader_for(client_), .env = &env_}};
};

TEST_F(WatchLogin, AlreadyLoggedInOpensTheProductTabInTheFirstIterationAndReturnsItsSeed) {
  context_->storage_state_value = logged_in_state();
  product_page_sends_seed(0.3);
  const auto result = service_.watch_login_and_capture_seed_request(options(5));

  // The advertising host is blocked before any tab of ours opens; the login
  // tab opens on the marketplace and comes to the front; the login, seen at
  // once, opens the product tab there, whose seed ends the first wait.
  const auto& calls = browser_->calls();
  const auto first = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call); };
  ASSERT_NE(first(kRoute), calls.end());
  EXPECT_LT(first(kRoute), first("new_page"));
  EXPECT_EQ(count_calls("new_page"), 2);
  ASSERT_EQ(context_->all_pages().size(), 2u);
  const auto login = context_->page(0);
  const auto product = context_->page(1);
  ASSERT_EQ(login->gotos.size(), 1u);
  EXPECT_EQ(login->gotos[0].url, kMarketplaceUrl);
  EXPECT_EQ(login->gotos[0].timeout, 5000);
  EXPECT_EQ(login->bring_to_front_calls, 1);
  EXPECT_TRUE(login->waits.empty());
  ASSERT_EQ(product->gotos.size(), 1u);
  EXPECT_EQ(product->gotos[0].url, kPageUrl);
  EXPECT_EQ(product->bring_to_front_calls, 1);
  EXPECT_EQ(product->waits, std::vector<double>{1000});
  EXPECT_EQ(calls.front(), "load");
  EXPECT_EQ(calls.back(), "stop");
  EXPECT_EQ(count_calls("send Browser.close"), 0);
  EXPECT_TRUE(result.login_detected);
  EXPECT_EQ(result.storage_state, logged_in_state());
  EXPECT_EQ(result.seed_request.request_url, kSeedUrl);
  EXPECT_EQ(result.seed_request.tab_id, "T-P");
  EXPECT_EQ(result.seed_request.page_url, kPageUrl + "&th=1");
  EXPECT_EQ(result.seed_request.asin, "B0ABC12345");
  EXPECT_EQ(result.seed_request.country, "US");
  ASSERT_EQ(context_->all_pages().size(), 2u);
  EXPECT_EQ(service_.current_page, context_->page(1));
  EXPECT_FALSE(context_->page(0)->closed());  // the login tab stays open

  const auto json = services::to_json(result);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"storage_state", "seed_request", "login_detected"}));
}

// The poll wait on the product tab ends when its seed arrives, not at the end of the second.
TEST_F(WatchLogin, TheSeedEndsThePollWaitAtOnce) {
  context_->storage_state_value = logged_in_state();
  product_page_sends_seed(0.3);
  double opened_at = -1;
  auto script = context_->during_new_page;
  context_->during_new_page = [&, script](FakeContext& ctx, const std::shared_ptr<FakePage>& tab) {
    script(ctx, tab);
    auto go = tab->goto_script;
    tab->goto_script = [&, go](FakePage& page, const std::string& url, const automation::GotoOptions& o) {
      if (url == kPageUrl) opened_at = clock_.now();
      go(page, url, o);
    };
  };
  const auto result = service_.watch_login_and_capture_seed_request(options(5));
  EXPECT_EQ(result.seed_request.tab_id, "T-P");
  ASSERT_GE(opened_at, 0);
  EXPECT_NEAR(clock_.now() - opened_at, 0.3, 1e-6);
  EXPECT_EQ(result.seed_request.captured_at, clock_.wall_clock_ms());
}

TEST_F(WatchLogin, LoginSeenLaterMovesTheWaitsToTheProductTabAndStopsAsking) {
  login_cookie_from(1002.5);
  product_page_sends_seed(1.5);
  const auto result = service_.watch_login_and_capture_seed_request(options(10));

  EXPECT_TRUE(result.login_detected);
  ASSERT_EQ(context_->all_pages().size(), 2u);
  const auto login = context_->page(0);
  const auto product = context_->page(1);
  // Waits of at most a second on the login tab until the login is seen, then on the product tab.
  EXPECT_EQ(login->waits, (std::vector<double>{1000, 1000, 1000}));
  EXPECT_EQ(product->waits, (std::vector<double>{1000, 1000}));
  // The product tab's navigation gets what is left of the budget.
  ASSERT_EQ(product->gotos.size(), 1u);
  EXPECT_EQ(product->gotos[0].timeout, 7000);
  EXPECT_EQ(product->gotos[0].wait_until, "domcontentloaded");
  // Detection ran in iterations 1..4 only (one storage_state each), plus the capture check.
  EXPECT_EQ(count_calls("storage_state"), 5);
  EXPECT_EQ(service_.current_page, product);
}

TEST_F(WatchLogin, SeedFromATabOpenBeforeTheCallBeforeAnyLoginIsReturnedWithoutAProductTab) {
  auto existing = context_->add_page("https://www.amazon.com/gp/help?x=1");
  existing->evaluate_result = "Hello, Sign in Account & Lists";
  context_->storage_state_value = signed_out_state();
  browser_->hub().post_after(0.5, [existing] { existing->emit_request(kSeedUrl, R"({"tabId":"T-E"})"); });
  const auto result = service_.watch_login_and_capture_seed_request(options(5));

  EXPECT_FALSE(result.login_detected);
  EXPECT_EQ(result.seed_request.tab_id, "T-E");
  EXPECT_EQ(result.seed_request.page_url, "https://www.amazon.com/gp/help?x=1");
  EXPECT_EQ(context_->new_page_calls, 1);
  ASSERT_EQ(context_->all_pages().size(), 2u);
  EXPECT_EQ(service_.current_page, context_->page(1));
}

TEST_F(WatchLogin, StorageStateThatIsNotAMapGivesAnEmptyMap) {
  auto existing = context_->add_page("https://www.amazon.com/");
  // Sent while the login tab navigates: found by the first capture check, before any detection.
  browser_->hub().post([existing] { existing->emit_request(kSeedUrl, "{}"); });
  context_->storage_state_value = Json::array({1, 2});
  const auto result = service_.watch_login_and_capture_seed_request(options(5));
  EXPECT_EQ(result.storage_state, Json::object());
  EXPECT_FALSE(result.login_detected);
  EXPECT_EQ(count_calls("storage_state"), 1);
}

TEST_F(WatchLogin, BudgetCountsFromAfterTheAttachStepAndTheMessageNamesItsSeconds) {
  struct Case {
    int timeout_seconds;
    std::string said;
    double navigation_ms;
    std::size_t waits;
  };
  const Case cases[] = {{0, "1", 1000, 1}, {-7, "1", 1000, 1}, {3, "3", 3000, 3}, {30, "30", 30000, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_seconds);
    auto browser = std::make_shared<vorlane_test::FakeBrowser>(&clock_);
    auto context = browser->add_context();
    auto client = std::make_shared<vorlane_test::FakeClient>(browser);
    services::BrowserAttachService service({.load_client = vorlane_test::loader_for(client), .env = &env_});
    // Three refused answers: the attach step polls for 0.75 s of fake time, which
    // the budget does not count.
    auto opts = options(c.timeout_seconds, /*launch=*/false, false, /*extra_refusals=*/3);
    opts.country = "  us ";
    const double before = clock_.now();

    const auto error = expect_thrown<domain::SeedRequestNotCapturedError>(
        [&] { service.watch_login_and_capture_seed_request(opts); });
    EXPECT_EQ(std::string(error.what()), timeout_message(c.said, "US", kPageUrl));
    EXPECT_FALSE(error.has_cause);
    ASSERT_EQ(context->all_pages().size(), 1u);
    const auto login = context->page(0);
    ASSERT_EQ(login->gotos.size(), 1u);
    EXPECT_EQ(login->gotos[0].timeout, c.navigation_ms);
    EXPECT_EQ(login->waits.size(), c.waits);
    EXPECT_DOUBLE_EQ(clock_.now() - before, 0.75 + std::max(c.timeout_seconds, 1));
    EXPECT_EQ(browser->calls().back(), "stop");
  }
}

TEST_F(WatchLogin, ARecordCapturedInTheLastWaitAfterTheDeadlineIsNotReturned) {
  context_->storage_state_value = logged_in_state();
  // Due exactly when the last wait ends, i.e. at the deadline.
  product_page_sends_seed(2.0);
  const auto error = expect_thrown<domain::SeedRequestNotCapturedError>(
      [&] { service_.watch_login_and_capture_seed_request(options(2)); });
  EXPECT_EQ(std::string(error.what()), timeout_message("2", "US", kPageUrl));
  ASSERT_EQ(context_->all_pages().size(), 2u);
  EXPECT_EQ(context_->page(1)->request_handlers.size(), 1u);
  // Only the detection read the state; no capture check found the record.
  EXPECT_EQ(count_calls("storage_state"), 1);
}

TEST_F(WatchLogin, LastWaitIsShortenedToWhatIsLeftOfTheBudget) {
  // Each monotonic reading costs 0.1 s, so the budget runs out in the middle of a second.
  clock_.on_read = [](vorlane_test::FakeClock& clock) { clock.advance(0.1); };
  const auto error = expect_thrown<domain::SeedRequestNotCapturedError>(
      [&] { service_.watch_login_and_capture_seed_request(options(2)); });
  clock_.on_read = nullptr;
  const auto waits = context_->page(0)->waits;
  ASSERT_FALSE(waits.empty());
  for (const double ms : waits) {
    EXPECT_GE(ms, 1);
    EXPECT_LE(ms, 1000);
  }
  EXPECT_LT(waits.back(), 1000);
}

TEST_F(WatchLogin, TraceOnWritesTheServiceTabsLinesOnStandardOutput) {
  env_.variables["VORLANE_RUFUS_DEBUG_PAGES"] = " On ";
  context_->storage_state_value = logged_in_state();
  product_page_sends_seed(0.3);
  testing::internal::CaptureStdout();
  service_.watch_login_and_capture_seed_request(options(5));
  const std::string out = testing::internal::GetCapturedStdout();
  const auto login = std::to_string(context_->page(0)->id());
  const auto product = std::to_string(context_->page(1)->id());
  EXPECT_EQ(out, "[rufus-debug-pages] event=created page_id=" + login + " source=vorlane-login url=about:blank\n"
                 "[rufus-debug-pages] event=navigated page_id=" + login + " source=vorlane-login url=https://www.amazon.com/\n"
                 "[rufus-debug-pages] event=created page_id=" + product + " source=vorlane-product url=about:blank\n"
                 "[rufus-debug-pages] event=navigated page_id=" + product +
                 " source=vorlane-product url=https://www.amazon.com/dp/B0ABC12345\n");
}

// The tracking stays attached until the client stops: tabs that the closing of a
// launched browser takes down are reported as closed.
TEST_F(WatchLogin, TabsClosedWithALaunchedBrowserAreTraced) {
  env_.variables["VORLANE_RUFUS_DEBUG_PAGES"] = "1";
  context_->storage_state_value = logged_in_state();
  product_page_sends_seed(0.3);
  testing::internal::CaptureStdout();
  service_.watch_login_and_capture_seed_request(options(5, /*launch=*/true, /*close_browser=*/true));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(count_calls("send Browser.close"), 1);
  const auto login = std::to_string(context_->page(0)->id());
  const auto product = std::to_string(context_->page(1)->id());
  const std::string closing =
      "[rufus-debug-pages] event=closed page_id=" + login + " source=vorlane-login url=https://www.amazon.com/\n"
      "[rufus-debug-pages] event=closed page_id=" + product +
      " source=vorlane-product url=https://www.amazon.com/dp/B0ABC12345\n";
  ASSERT_GE(out.size(), closing.size()) << out;
  EXPECT_EQ(out.substr(out.size() - closing.size()), closing) << out;
}

TEST_F(WatchLogin, LoginTabClosedBeforeTheLoginEndsWithThePageClosedMessage) {
  browser_->hub().post_after(1.5, [this] { context_->page(0)->close_externally(); });
  const auto error = expect_thrown<domain::SeedRequestNotCapturedError>(
      [&] { service_.watch_login_and_capture_seed_request(options(10)); });
  EXPECT_EQ(std::string(error.what()), services::capture::kPageClosedMessage);
  ASSERT_TRUE(error.has_cause);
  EXPECT_NE(error.chain.find(automation::kTargetClosedMessage), std::string::npos);
  EXPECT_EQ(browser_->calls().back(), "stop");
}

TEST_F(WatchLogin, LoginTabClosedAfterTheProductTabOpenedDoesNotDisturbTheWaits) {
  context_->storage_state_value = logged_in_state();
  product_page_sends_seed(2.5);
  browser_->hub().post_after(1.5, [this] { context_->page(0)->close_externally(); });
  const auto result = service_.watch_login_and_capture_seed_request(options(10));
  EXPECT_EQ(result.seed_request.tab_id, "T-P");
  EXPECT_TRUE(context_->page(0)->closed());
}

// Who closes what: only a browser this call launched, only with close_browser,
// on every way out after the connection.
TEST_F(WatchLogin, CloseBrowserAppliesOnlyToABrowserThisCallLaunched) {
  enum class Outcome { kResult, kTimeOut, kNavigationFails };
  struct Case {
    bool launched;
    bool close_browser;
    Outcome outcome;
    bool closes;
  };
  const Case cases[] = {
      {true, true, Outcome::kResult, true},         {true, true, Outcome::kTimeOut, true},
      {true, true, Outcome::kNavigationFails, true}, {true, false, Outcome::kResult, false},
      {true, false, Outcome::kTimeOut, false},       {false, true, Outcome::kResult, false},
      {false, true, Outcome::kTimeOut, false},       {false, true, Outcome::kNavigationFails, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "launched=" << c.launched << " close_browser=" << c.close_browser
                                    << " outcome=" << static_cast<int>(c.outcome));
    browser_ = std::make_shared<vorlane_test::FakeBrowser>(&clock_);
    context_ = browser_->add_context();
    context_->storage_state_value = logged_in_state();
    client_ = std::make_shared<vorlane_test::FakeClient>(browser_);
    services::BrowserAttachService service({.load_client = vorlane_test::loader_for(client_), .env = &env_});
    product_page_sends_seed(c.outcome == Outcome::kResult ? std::optional<double>(0.2) : std::nullopt);
    if (c.outcome == Outcome::kNavigationFails) {
      context_->during_new_page = [](FakeContext&, const std::shared_ptr<FakePage>& tab) {
        tab->goto_error = std::make_exception_ptr(automation::TimeoutError("Timeout 5000ms exceeded"));
      };
    }
    const auto opts = options(5, c.launched, c.close_browser);

    switch (c.outcome) {
      case Outcome::kResult:
        EXPECT_NO_THROW(service.watch_login_and_capture_seed_request(opts));
        break;
      case Outcome::kTimeOut:
        EXPECT_THROW(service.watch_login_and_capture_seed_request(opts), domain::SeedRequestNotCapturedError);
        break;
      case Outcome::kNavigationFails: {
        const auto error = expect_thrown<automation::TimeoutError>(
            [&] { service.watch_login_and_capture_seed_request(opts); });
        EXPECT_STREQ(error.what(), "Timeout 5000ms exceeded");
        break;
      }
    }
    EXPECT_EQ(count_calls("send Browser.close"), c.closes ? 1 : 0);
    // The close comes before the client stops, and the client always stops last.
    const auto calls = browser_->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "stop");
    if (c.closes) EXPECT_EQ(calls[calls.size() - 2], "send Browser.close");
  }
}

TEST_F(WatchLogin, AFailingCloseReplacesTheResult) {
  context_->storage_state_value = logged_in_state();
  product_page_sends_seed(0.2);
  browser_->send_error = std::make_exception_ptr(std::runtime_error("cdp close failed"));
  browser_->close_error = std::make_exception_ptr(std::runtime_error("handle close failed"));
  const auto error =
      expect_thrown<std::runtime_error>([&] { service_.watch_login_and_capture_seed_request(options(5, true, true)); });
  EXPECT_STREQ(error.what(), "handle close failed");
  EXPECT_EQ(browser_->calls().back(), "stop");
}

TEST_F(WatchLogin, AFailingCloseReplacesTheTimeOut) {
  browser_->send_error = std::make_exception_ptr(std::runtime_error("cdp close failed"));
  browser_->close_error = std::make_exception_ptr(std::runtime_error("handle close failed"));
  const auto error =
      expect_thrown<std::runtime_error>([&] { service_.watch_login_and_capture_seed_request(options(1, true, true)); });
  EXPECT_STREQ(error.what(), "handle close failed");
}

// Only a refused probe launches, and then the browser of chrome_path on the
// owned profile of the endpoint's port, with the five arguments and no more.
TEST_F(WatchLogin, ALaunchStartsTheBrowserOnTheOwnedProfileOfThePortOnlyWhenNothingAnswers) {
  context_->storage_state_value = logged_in_state();
  product_page_sends_seed(0.2);
  service_.watch_login_and_capture_seed_request(options(5, /*launch=*/false));
  EXPECT_TRUE(env_.started.empty());

  product_page_sends_seed(0.2);
  service_.watch_login_and_capture_seed_request(options(5, /*launch=*/true));
  ASSERT_EQ(env_.started.size(), 1u);
  const auto profile = home_.path() / ".vorlane" / "chrome-profiles" / "amazon-rufus-9222";
  EXPECT_EQ(env_.started[0]->argv,
            (std::vector<std::string>{chrome_.string(), "--remote-debugging-port=9222",
                                      "--user-data-dir=" + profile.string(), "--no-first-run",
                                      "--no-default-browser-check"}));
  EXPECT_TRUE(std::filesystem::is_directory(profile));
  EXPECT_EQ(env_.started[0]->stops + env_.started[0]->kills, 0) << "the browser launched for the person stays";
}

TEST_F(WatchLogin, ConnectionFailureAfterALaunchNamesTheUrlAndClosesNothing) {
  client_->connect_error = std::make_exception_ptr(std::runtime_error("refused"));
  const auto error = expect_thrown<domain::ChromeCdpUnavailableError>(
      [&] { service_.watch_login_and_capture_seed_request(options(5, true, true)); });
  EXPECT_EQ(std::string(error.what()), services::operation::kConnectFailedPrefix + cdp_url_);
  EXPECT_TRUE(error.has_cause);
  EXPECT_EQ(browser_->calls(), (std::vector<std::string>{"load", "start", "connect " + cdp_url_, "stop"}));
}

TEST_F(WatchLogin, MissingClientFailsOnlyAfterTheAttachStep) {
  services::BrowserAttachService service({.load_client = vorlane_test::failing_loader("no client"), .env = &env_});
  const auto error = expect_thrown<domain::ChromeCdpUnavailableError>(
      [&] { service.watch_login_and_capture_seed_request(options(5)); });
  EXPECT_EQ(std::string(error.what()), services::operation::kClientMissingMessage);
  EXPECT_TRUE(error.has_cause);
  EXPECT_EQ(env_.gets, std::vector<std::string>{cdp_url_ + "/json/version"});
}

TEST_F(WatchLogin, ErrorsOfTheWorkPassThroughUnchanged) {
  context_->storage_state_error = std::make_exception_ptr(std::runtime_error("state unreadable"));
  const auto error =
      expect_thrown<std::runtime_error>([&] { service_.watch_login_and_capture_seed_request(options(5)); });
  EXPECT_STREQ(error.what(), "state unreadable");
  EXPECT_FALSE(error.has_cause);
  EXPECT_EQ(browser_->calls().back(), "stop");
}

TEST_F(WatchLogin, ANewContextIsMadeWhenTheBrowserHasNone) {
  auto browser = std::make_shared<vorlane_test::FakeBrowser>(&clock_);
  auto client = std::make_shared<vorlane_test::FakeClient>(browser);
  services::BrowserAttachService service({.load_client = vorlane_test::loader_for(client), .env = &env_});
  EXPECT_THROW(service.watch_login_and_capture_seed_request(options(1)), domain::SeedRequestNotCapturedError);
  ASSERT_EQ(browser->all_contexts().size(), 1u);
  const auto& calls = browser->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "new_context"), calls.end());
  EXPECT_EQ(browser->context(0)->all_pages().size(), 1u);
}

}  // namespace
