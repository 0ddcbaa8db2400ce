// capture_seed_request on the automation fake and a fake operating system: the
// endpoint's /json/version is answered by the test, and a "launch" starts
// nothing, its program exiting at once, so the service honestly reports that
// it launched a browser.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_automation.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_env.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/operation.hpp"

namespace {

namespace services = vorlane::amazon_rufus::services;
namespace domain = vorlane::amazon_rufus::domain;
using vorlane_test::FakePage;

const std::string kPageUrl = "https://www.amazon.com/dp/B0ABC12345";
const std::string kSeedUrl = "https://www.amazon.com/rufus/cl/streaming";
const std::string kNotCapturedUS =
    "未捕获 /rufus/cl/streaming。请先执行 vorlane amazon-rufus init US，并在新窗口登录 Amazon 后重试；"
    "同时确认目标站点支持 Rufus: " +
    kPageUrl;

std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

class DirectCapture : public testing::Test {
 protected:
  void SetUp() override {
    env_.serve_devtools(cdp_url_);
    // Never run: the "launched" browser exits at once, and it is the one at the endpoint.
    std::ofstream(chrome_) << "#!/bin/sh\n";
    env_.on_start = [](vorlane_test::FakeProgram& program) { program.exit = platform::ExitStatus{}; };
  }

  services::CaptureSeedRequestOptions options(bool launch, int timeout_seconds = 5) const {
    browser_->process_id = env_.upcoming_pid();
    return {
        .asin = " b0abc12345 ",
        .country = "us",
        .page_url = kPageUrl,
        .cdp_url = cdp_url_,
        .timeout_seconds = timeout_seconds,
        .new_chrome = launch,
        .chrome_path = launch ? std::optional<std::string>(chrome_.string()) : std::nullopt,
    };
  }

  // The product page's script: during the navigation, or `delay_seconds` after
  // DOMContentLoaded, the new tab sends the seed request.
  void page_sends_seed(std::optional<std::string> body, double delay_seconds = 0,
                       std::string landed_url = kPageUrl + "?th=1") {
    context_->during_new_page = [=](vorlane_test::FakeContext&, const std::shared_ptr<FakePage>& tab) {
      tab->goto_script = [=](FakePage& page, const std::string&, const automation::GotoOptions&) {
        page.set_url(landed_url);
        auto send = [&page, body] {
          page.emit_request(kSeedUrl + "?v=1", body, {{"content-type", "application/json"}, {"x-amz-rufus", "1"}});
        };
        if (delay_seconds == 0) {
          send();
        } else {
          page.hub().post_after(delay_seconds, send);
        }
      };
    };
  }

  bool closed_over_cdp() const {
    const auto& calls = browser_->calls();
    return std::find(calls.begin(), calls.end(), "send Browser.close") != calls.end();
  }

  vorlane_test::TempHome home_;
  std::string cdp_url_ = "http://127.0.0.1:9222";
  std::filesystem::path chrome_ = home_.path() / "chrome";
  vorlane_test::FakeClock clock_;
  vorlane_test::FakeEnv env_{clock_, home_.path()};
  std::shared_ptr<vorlane_test::FakeBrowser> browser_ = std::make_shared<vorlane_test::FakeBrowser>(&clock_);
  std::shared_ptr<vorlane_test::FakeContext> context_ = browser_->add_context();
  std::shared_ptr<vorlane_test::FakeClient> client_ = std::make_shared<vorlane_test::FakeClient>(browser_);
  services::BrowserAttachService service_{{.load_client = vorlane_test::loader_for(client_), .env = &env_}};
};

TEST_F(DirectCapture, ReturnsTheFirstSeedOfTheNewTab) {
  page_sends_seed(std::string(R"({"tabId":"T1","q":"hi"})"));
  std::shared_ptr<automation::Page> seen_page;
  std::optional<domain::SeedRequestRecord> seen_record;
  auto opts = options(false);
  opts.on_captured = [&](automation::Page& page, const domain::SeedRequestRecord& record) -> std::optional<bool> {
    seen_page = service_.current_page;
    EXPECT_EQ(&page, service_.current_page.get());
    seen_record = record;
    return std::nullopt;
  };
  const auto record = service_.capture_seed_request(opts);

  EXPECT_EQ(record.request_url, kSeedUrl + "?v=1");
  EXPECT_EQ(record.request_body, R"({"tabId":"T1","q":"hi"})");
  EXPECT_EQ(record.request_headers,
            (std::map<std::string, std::string>{{"content-type", "application/json"}, {"x-amz-rufus", "1"}}));
  EXPECT_EQ(record.tab_id, "T1");
  EXPECT_EQ(record.page_url, kPageUrl + "?th=1");  // the tab's address, not the argument
  EXPECT_EQ(record.asin, "B0ABC12345");
  EXPECT_EQ(record.country, "US");
  // Sent during the navigation: no time is spent waiting after it.
  EXPECT_EQ(record.captured_at, clock_.wall_clock_ms());
  ASSERT_TRUE(seen_record.has_value());
  EXPECT_EQ(*seen_record, record);
  // The new tab of the first context stays open as current_page.
  ASSERT_EQ(context_->all_pages().size(), 1u);
  EXPECT_EQ(service_.current_page, context_->page(0));
  EXPECT_FALSE(context_->page(0)->closed());
  EXPECT_FALSE(closed_over_cdp());
}

TEST_F(DirectCapture, CallOrderAndBudgets) {
  struct Case {
    int timeout_seconds;
    std::string goto_timeout;
  };
  for (const Case& c : {Case{0, "1000"}, Case{-7, "1000"}, Case{5, "5000"}, Case{30, "30000"}}) {
    auto browser = std::make_shared<vorlane_test::FakeBrowser>(&clock_);
    browser->add_context();
    auto client = std::make_shared<vorlane_test::FakeClient>(browser);
    services::BrowserAttachService service({.load_client = vorlane_test::loader_for(client), .env = &env_});
    EXPECT_THROW(service.capture_seed_request(options(false, c.timeout_seconds)), domain::SeedRequestNotCapturedError);
    EXPECT_EQ(
        browser->calls(),
        (std::vector<std::string>{"load", "start", "connect " + cdp_url_, "contexts", "new_page", "bring_to_front",
                                  "goto " + kPageUrl + " timeout=" + c.goto_timeout, "wait_for_timeout 1000", "stop"}))
        << c.timeout_seconds;
    EXPECT_EQ(browser->context(0)->page(0)->gotos.at(0).wait_until, "domcontentloaded");
  }
}

// An endpoint its caller already read is used as it is: the same connection as from the text.
TEST_F(DirectCapture, AnEndpointAlreadyReadIsUsedAsItIs) {
  auto opts = options(false);
  opts.cdp_url = automation::CdpEndpoint::parse(cdp_url_ + "/");
  EXPECT_THROW(service_.capture_seed_request(opts), domain::SeedRequestNotCapturedError);
  ASSERT_GE(browser_->calls().size(), 3u);
  EXPECT_EQ(browser_->calls()[2], "connect " + cdp_url_);
}

TEST_F(DirectCapture, BrowserWithoutContextGetsANewOne) {
  auto browser = std::make_shared<vorlane_test::FakeBrowser>(&clock_);
  auto client = std::make_shared<vorlane_test::FakeClient>(browser);
  services::BrowserAttachService service({.load_client = vorlane_test::loader_for(client), .env = &env_});
  EXPECT_THROW(service.capture_seed_request(options(false)), domain::SeedRequestNotCapturedError);
  const auto& calls = browser->calls();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(calls[3], "contexts");
  EXPECT_EQ(calls[4], "new_context");
  EXPECT_EQ(calls[5], "new_page");
  ASSERT_EQ(browser->all_contexts().size(), 1u);
  EXPECT_EQ(service.current_page, browser->context(0)->page(0));
}

// Up to a second after DOMContentLoaded counts, and the wait ends once the seed is in.
TEST_F(DirectCapture, TheSecondAfterDomContentLoadedEndsWithTheSeed) {
  struct Case {
    double delay_seconds;  // 0: during the navigation
    bool captured;
    double waited_seconds;  // fake time from DOMContentLoaded to the return
  };
  for (const Case& c : {Case{0, true, 0}, Case{0.3, true, 0.3}, Case{0.999, true, 0.999}, Case{1.5, false, 1.0}}) {
    SCOPED_TRACE(c.delay_seconds);
    auto browser = std::make_shared<vorlane_test::FakeBrowser>(&clock_);
    context_ = browser->add_context();
    auto client = std::make_shared<vorlane_test::FakeClient>(browser);
    services::BrowserAttachService service({.load_client = vorlane_test::loader_for(client), .env = &env_});
    page_sends_seed(std::string(R"({"tabId":"late"})"), c.delay_seconds);
    double loaded_at = -1;
    double answered_at = -1;
    auto opts = options(false, 30);
    opts.on_captured = [&](automation::Page&, const domain::SeedRequestRecord&) -> std::optional<bool> {
      answered_at = clock_.now();
      return std::nullopt;
    };
    auto script = context_->during_new_page;
    context_->during_new_page = [&, script](vorlane_test::FakeContext& ctx, const std::shared_ptr<FakePage>& tab) {
      script(ctx, tab);
      auto go = tab->goto_script;
      tab->goto_script = [&, go](FakePage& page, const std::string& url, const automation::GotoOptions& o) {
        loaded_at = clock_.now();
        go(page, url, o);
      };
    };
    const std::string error = error_text([&] { service.capture_seed_request(opts); });
    EXPECT_EQ(error, c.captured ? "" : kNotCapturedUS);
    const double end = c.captured ? answered_at : clock_.now();
    EXPECT_NEAR(end - loaded_at, c.waited_seconds, 1e-6);
    // The wait asked for is still the whole second; it only ends sooner.
    EXPECT_EQ(browser->context(0)->page(0)->waits, (std::vector<double>{1000}));
  }
}

// Only the new tab is watched, and only once its observer is on: a seed of
// another tab, or one sent while the new tab comes to the front, is not taken.
TEST_F(DirectCapture, OnlyTheNewTabIsWatchedAndOnlyFromItsRegistration) {
  auto other = context_->add_page("https://www.amazon.com/");
  context_->during_new_page = [&](vorlane_test::FakeContext&, const std::shared_ptr<FakePage>& tab) {
    // Delivered inside bring_to_front, before the observer is registered.
    tab->hub().post([tab] { tab->emit_request(kSeedUrl + "?early=1", std::string(R"({"tabId":"early"})")); });
    tab->goto_script = [other](FakePage& page, const std::string& url, const automation::GotoOptions&) {
      page.set_url(url);
      other->emit_request(kSeedUrl + "?other=1", std::string(R"({"tabId":"other"})"));
    };
  };
  EXPECT_EQ(error_text([&] { service_.capture_seed_request(options(false)); }), kNotCapturedUS);
  EXPECT_TRUE(other->request_handlers.empty());
  EXPECT_EQ(context_->page(1)->request_handlers.size(), 1u);
}

TEST_F(DirectCapture, NotCapturedMessageUsesNormalizedCountryAndPageUrlAsPassed) {
  auto opts = options(false);
  opts.country = " jp";
  opts.page_url = "https://www.amazon.co.jp:8443/dp/B0X?ref=a b";
  try {
    service_.capture_seed_request(opts);
    FAIL() << "no error";
  } catch (const domain::SeedRequestNotCapturedError& error) {
    EXPECT_EQ(std::string(error.what()),
              "未捕获 /rufus/cl/streaming。请先执行 vorlane amazon-rufus init JP，并在新窗口登录 Amazon 后重试；"
              "同时确认目标站点支持 Rufus: https://www.amazon.co.jp:8443/dp/B0X?ref=a b");
    EXPECT_NO_THROW(std::rethrow_if_nested(error));  // no cause
  }
}

// Asked for, the storage state comes from the same context once the seed is in,
// before a launched browser is closed; not asked for, nothing is read.
TEST_F(DirectCapture, StorageStateIsReadBeforeALaunchedBrowserCloses) {
  for (const bool asked : {true, false}) {
    auto browser = std::make_shared<vorlane_test::FakeBrowser>(&clock_);
    context_ = browser->add_context();
    context_->storage_state_value = vorlane_test::Json{{"cookies", {{{"name", "at-main"}, {"value", "x"}}}}, {"origins", vorlane_test::Json::array()}};
    browser->process_id = env_.upcoming_pid();
    auto client = std::make_shared<vorlane_test::FakeClient>(browser);
    services::BrowserAttachService service({.load_client = vorlane_test::loader_for(client), .env = &env_});
    page_sends_seed(std::string(R"({"tabId":"T"})"));
    nlohmann::ordered_json state = "untouched";
    auto opts = options(true);
    if (asked) opts.storage_state = &state;
    service.capture_seed_request(opts);

    const auto& calls = browser->calls();
    const auto read = std::find(calls.begin(), calls.end(), "storage_state");
    const auto close = std::find(calls.begin(), calls.end(), "send Browser.close");
    ASSERT_NE(close, calls.end()) << asked;
    EXPECT_EQ(read != calls.end(), asked);
    if (!asked) continue;
    EXPECT_LT(read, close);
    EXPECT_EQ(state.dump(), context_->storage_state_value.dump());
  }
}

// The cleanup rule, over who launched the browser, keep_chrome_open, the
// callback's answer and the way out.
enum class Answer { kNoCallback, kNothing, kFalse, kTrue, kThrows };
// kSeedThenNavigationTimesOut: the page sends its seed, then never reaches DOMContentLoaded.
enum class Path { kCaptured, kNotCaptured, kNavigationFails, kSeedThenNavigationTimesOut, kWaitFails, kNewPageFails };

struct CleanupCase {
  const char* name;
  bool launched;
  bool keep_chrome_open;
  Answer answer;
  Path path;
  bool closing_fails;
  bool expect_closed;
  std::string expect_error;  // empty: the record is returned
};

const std::string kCallbackError = "callback failed";
const std::string kNavError = "net::ERR_CONNECTION_REFUSED at " + kPageUrl;
const std::string kClosingError = "fallback close failed";
const std::string kTargetClosed = "Target page, context or browser has been closed";
const std::string kNewPageError = "new tab refused";

void PrintTo(const CleanupCase& c, std::ostream* out) { *out << c.name; }

class CleanupRule : public DirectCapture, public testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupRule, Table) {
  const auto& c = GetParam();
  switch (c.path) {
    case Path::kCaptured:
      page_sends_seed(std::string(R"({"tabId":"T"})"));
      break;
    case Path::kNotCaptured:
      break;
    case Path::kNavigationFails:
      context_->during_new_page = [](vorlane_test::FakeContext&, const std::shared_ptr<FakePage>& tab) {
        tab->goto_error = std::make_exception_ptr(automation::NavigationError(kNavError));
      };
      break;
    case Path::kSeedThenNavigationTimesOut:
      context_->during_new_page = [](vorlane_test::FakeContext&, const std::shared_ptr<FakePage>& tab) {
        tab->goto_script = [](FakePage& page, const std::string& url, const automation::GotoOptions&) {
          page.set_url(url);
          page.emit_request(kSeedUrl, std::string(R"({"tabId":"T"})"));
          throw automation::NavigationTimeoutError("Timeout 5000ms exceeded");
        };
      };
      break;
    case Path::kWaitFails:  // the tab goes away during the fixed wait
      context_->during_new_page = [](vorlane_test::FakeContext&, const std::shared_ptr<FakePage>& tab) {
        tab->goto_script = [](FakePage& page, const std::string& url, const automation::GotoOptions&) {
          page.set_url(url);
          page.hub().post_after(0.3, [&page] { page.close_externally(); });
        };
      };
      break;
    case Path::kNewPageFails:
      context_->new_page_error = std::make_exception_ptr(std::runtime_error(kNewPageError));
      break;
  }
  if (c.closing_fails) {
    browser_->send_error = std::make_exception_ptr(std::runtime_error("Browser.close refused"));
    browser_->close_error = std::make_exception_ptr(std::runtime_error(kClosingError));
  }
  auto opts = options(c.launched);
  opts.keep_chrome_open = c.keep_chrome_open;
  int callback_calls = 0;
  if (c.answer != Answer::kNoCallback) {
    opts.on_captured = [&](automation::Page&, const domain::SeedRequestRecord&) -> std::optional<bool> {
      ++callback_calls;
      switch (c.answer) {
        case Answer::kTrue:
          return true;
        case Answer::kFalse:
          return false;
        case Answer::kThrows:
          throw std::runtime_error(kCallbackError);
        default:
          return std::nullopt;
      }
    };
  }

  std::optional<domain::SeedRequestRecord> record;
  const std::string error = error_text([&] { record = service_.capture_seed_request(opts); });

  if (c.path == Path::kWaitFails && !c.closing_fails) {
    EXPECT_EQ(error.rfind(c.expect_error, 0), 0u) << error;  // the client adds which tab
  } else {
    EXPECT_EQ(error, c.expect_error);
  }
  EXPECT_EQ(record.has_value(), c.expect_error.empty());
  const bool close_attempted = closed_over_cdp() || browser_->close_calls > 0;
  EXPECT_EQ(close_attempted, c.expect_closed);
  const bool seed_sent = c.path == Path::kCaptured || c.path == Path::kSeedThenNavigationTimesOut;
  EXPECT_EQ(callback_calls, seed_sent && c.answer != Answer::kNoCallback ? 1 : 0);
  if (c.path == Path::kSeedThenNavigationTimesOut) {
    EXPECT_TRUE(context_->page(0)->waits.empty());  // the seed is there: no fixed second after it
  }
  EXPECT_EQ(client_->stops, 1);  // stopped on every way out, after the cleanup
  EXPECT_EQ(browser_->calls().back(), "stop");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanupRule,
    testing::Values(
        CleanupCase{"LaunchedCapturedClosed", true, false, Answer::kNoCallback, Path::kCaptured, false, true, ""},
        CleanupCase{"LaunchedAnswerNothingClosed", true, false, Answer::kNothing, Path::kCaptured, false, true, ""},
        CleanupCase{"LaunchedAnswerFalseClosed", true, false, Answer::kFalse, Path::kCaptured, false, true, ""},
        CleanupCase{"LaunchedAnswerTrueKept", true, false, Answer::kTrue, Path::kCaptured, false, false, ""},
        CleanupCase{"LaunchedKeepChromeOpen", true, true, Answer::kNoCallback, Path::kCaptured, false, false, ""},
        CleanupCase{"LaunchedKeepAndAnswerFalse", true, true, Answer::kFalse, Path::kCaptured, false, false, ""},
        CleanupCase{"AttachedNeverClosed", false, false, Answer::kFalse, Path::kCaptured, false, false, ""},
        CleanupCase{"AttachedNotCapturedNotClosed", false, false, Answer::kNoCallback, Path::kNotCaptured, false, false,
                    kNotCapturedUS},
        CleanupCase{"LaunchedCallbackThrowsClosed", true, false, Answer::kThrows, Path::kCaptured, false, true,
                    kCallbackError},
        CleanupCase{"LaunchedKeepCallbackThrows", true, true, Answer::kThrows, Path::kCaptured, false, false,
                    kCallbackError},
        CleanupCase{"LaunchedNotCapturedClosed", true, false, Answer::kTrue, Path::kNotCaptured, false, true,
                    kNotCapturedUS},
        CleanupCase{"LaunchedKeepNotCaptured", true, true, Answer::kNoCallback, Path::kNotCaptured, false, false,
                    kNotCapturedUS},
        CleanupCase{"LaunchedNavigationFailsClosed", true, false, Answer::kNoCallback, Path::kNavigationFails, false,
                    true, kNavError},
        CleanupCase{"LaunchedKeepNavigationFails", true, true, Answer::kNoCallback, Path::kNavigationFails, false,
                    false, kNavError},
        CleanupCase{"LaunchedSeedThenTimeOutClosed", true, false, Answer::kFalse, Path::kSeedThenNavigationTimesOut,
                    false, true, ""},
        CleanupCase{"LaunchedSeedThenTimeOutAnswerTrueKept", true, false, Answer::kTrue,
                    Path::kSeedThenNavigationTimesOut, false, false, ""},
        CleanupCase{"LaunchedWaitFailsClosed", true, false, Answer::kNoCallback, Path::kWaitFails, false, true,
                    kTargetClosed},
        CleanupCase{"LaunchedNewPageFailsClosed", true, false, Answer::kNoCallback, Path::kNewPageFails, false, true,
                    kNewPageError},
        CleanupCase{"ClosingErrorReplacesSuccess", true, false, Answer::kFalse, Path::kCaptured, true, true,
                    kClosingError},
        CleanupCase{"ClosingErrorReplacesNotCaptured", true, false, Answer::kNoCallback, Path::kNotCaptured, true, true,
                    kClosingError},
        CleanupCase{"ClosingErrorReplacesCallbackError", true, false, Answer::kThrows, Path::kCaptured, true, true,
                    kClosingError},
        CleanupCase{"KeptBrowserNeverMeetsClosingError", true, false, Answer::kTrue, Path::kCaptured, true, false, ""}),
    [](const testing::TestParamInfo<CleanupCase>& info) { return std::string(info.param.name); });

TEST_F(DirectCapture, ReadinessWaitIsClampedAndComesBeforeTheClient) {
  struct Case {
    int timeout_seconds;
    double wait_seconds;
  };
  for (const Case& c : {Case{0, 1}, Case{-3, 1}, Case{5, 5}, Case{30, 10}}) {
    const vorlane_test::ReservedPort nothing_listens;
    const std::string dead_url = nothing_listens.http_url();
    auto opts = options(false, c.timeout_seconds);
    opts.cdp_url = dead_url;
    const double started = clock_.now();
    EXPECT_EQ(error_text([&] { service_.capture_seed_request(opts); }), "Chrome CDP 端点不可用: " + dead_url);
    EXPECT_NEAR(clock_.now() - started, c.wait_seconds, 0.26) << c.timeout_seconds;
  }
  EXPECT_EQ(client_->loads, 0);
}

TEST_F(DirectCapture, FailuresBeforeTheWorkLeaveALaunchedBrowserAlone) {
  // Missing client after the attach step launched: the client-missing message with the cause.
  {
    services::BrowserAttachService service(
        {.load_client = vorlane_test::failing_loader("no client here"), .env = &env_});
    try {
      service.capture_seed_request(options(true));
      FAIL() << "no error";
    } catch (const domain::ChromeCdpUnavailableError& error) {
      EXPECT_STREQ(error.what(), services::operation::kClientMissingMessage);
      EXPECT_EQ(error_text([&] { std::rethrow_if_nested(error); }), "no client here");
    }
    EXPECT_FALSE(env_.gets.empty());  // the attach step ran
  }
  // Connection refused: the connect message with the cause; the client still stops.
  client_->connect_error = std::make_exception_ptr(std::runtime_error("socket refused"));
  try {
    service_.capture_seed_request(options(true));
    FAIL() << "no error";
  } catch (const domain::ChromeCdpUnavailableError& error) {
    EXPECT_EQ(std::string(error.what()), "无法连接 Chrome CDP: " + cdp_url_);
    EXPECT_EQ(error_text([&] { std::rethrow_if_nested(error); }), "socket refused");
  }
  EXPECT_EQ(client_->stops, 1);
  // The client fails to start: its error unchanged.
  client_->connect_error = nullptr;
  client_->start_error = std::make_exception_ptr(std::logic_error("driver crashed"));
  EXPECT_THROW(service_.capture_seed_request(options(true)), std::logic_error);
  EXPECT_FALSE(closed_over_cdp());
  EXPECT_EQ(browser_->close_calls, 0);
}

}  // namespace
