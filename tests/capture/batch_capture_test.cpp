// capture_seed_requests on the automation fake: outcomes in input order, one
// tab per product at most `parallel` at a time and each closed when done,
// repeated ASINs captured once, and what ends the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "support/fake_automation.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_env.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"

namespace {

namespace services = vorlane::amazon_rufus::services;
namespace domain = vorlane::amazon_rufus::domain;
using vorlane_test::FakePage;

std::string page_of(const std::string& asin) { return "https://www.amazon.com/dp/" + asin; }

// What each product page does once its navigation is asked for.
struct Behaviour {
  double seed_after = -1;        // seconds after DOMContentLoaded; -1: never
  bool fails_to_load = false;
  double browser_dies_after = -1;  // seconds after DOMContentLoaded; -1: never
};

class BatchCapture : public testing::Test {
 protected:
  void SetUp() override {
    env_.serve_devtools(kCdpUrl);
    context_->during_new_page = [this](vorlane_test::FakeContext& ctx, const std::shared_ptr<FakePage>& tab) {
      max_open_ = std::max(max_open_, ctx.pages().size());
      tab->goto_script = [this](FakePage& page, const std::string& url, const automation::GotoOptions&) {
        const Behaviour b = behaviours_[url.substr(url.rfind('/') + 1)];
        if (b.fails_to_load) throw automation::NavigationError("Navigation to \"" + url + "\" failed: net::ERR_FAILED");
        page.set_url(url);
        if (b.seed_after >= 0)
          page.hub().post_after(b.seed_after, [&page, url] { page.emit_request("https://www.amazon.com/rufus/cl/streaming", "{\"p\":\"" + url + "\"}"); });
        if (b.browser_dies_after >= 0) page.hub().post_after(b.browser_dies_after, [this] { browser_->disconnect(); });
      };
    };
  }

  services::CaptureSeedRequestsOptions options(const std::vector<std::string>& asins, int parallel) {
    services::CaptureSeedRequestsOptions o{.country = "us", .cdp_url = kCdpUrl, .timeout_seconds = 5,
                                           .parallel = parallel};
    for (const auto& asin : asins) o.products.push_back({.asin = asin, .page_url = page_of(asin)});
    o.on_done = [this](std::size_t index, const services::SeedOutcome&) { done_order_.push_back(index); };
    return o;
  }

  static constexpr const char* kCdpUrl = "http://127.0.0.1:9222";
  vorlane_test::FakeClock clock_;
  vorlane_test::FakeEnv env_{clock_};
  std::shared_ptr<vorlane_test::FakeBrowser> browser_ = std::make_shared<vorlane_test::FakeBrowser>(&clock_);
  std::shared_ptr<vorlane_test::FakeContext> context_ = browser_->add_context();
  std::shared_ptr<vorlane_test::FakeClient> client_ = std::make_shared<vorlane_test::FakeClient>(browser_);
  services::BrowserAttachService service_{{.load_client = vorlane_test::loader_for(client_), .env = &env_}};
  std::map<std::string, Behaviour> behaviours_;
  std::size_t max_open_ = 0;
  std::vector<std::size_t> done_order_;
};

std::string error_of(const services::SeedOutcome& outcome) {
  try {
    std::rethrow_exception(std::get<std::exception_ptr>(outcome));
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST_F(BatchCapture, OutcomesInInputOrderEachTabClosedAndARepeatedAsinCapturedOnce) {
  behaviours_ = {{"B0SLOW", {.seed_after = 0.8}}, {"B0NONE", {}}, {"B0BROKEN", {.fails_to_load = true}},
                 {"B0FAST", {.seed_after = 0.1}}, {"B0NOW", {.seed_after = 0}}};
  const auto outcomes =
      service_.capture_seed_requests(options({"B0SLOW", "B0NONE", "B0BROKEN", " b0slow", "B0FAST", "B0NOW"}, 2));

  ASSERT_EQ(outcomes.size(), 6u);
  for (std::size_t i : {0u, 3u}) {
    ASSERT_TRUE(std::holds_alternative<domain::SeedRequestRecord>(outcomes[i])) << i;
    EXPECT_EQ(std::get<domain::SeedRequestRecord>(outcomes[i]).asin, "B0SLOW");
  }
  EXPECT_EQ(error_of(outcomes[1]),
            "未捕获 /rufus/cl/streaming。请先执行 vorlane amazon-rufus init US，并在新窗口登录 Amazon 后重试；"
            "同时确认目标站点支持 Rufus: " + page_of("B0NONE"));
  EXPECT_EQ(error_of(outcomes[2]), "Navigation to \"" + page_of("B0BROKEN") + "\" failed: net::ERR_FAILED");
  EXPECT_EQ(std::get<domain::SeedRequestRecord>(outcomes[4]).request_body, "{\"p\":\"" + page_of("B0FAST") + "\"}");
  EXPECT_EQ(std::get<domain::SeedRequestRecord>(outcomes[5]).asin, "B0NOW");

  // One tab per distinct product, never more than two open, every one closed.
  EXPECT_EQ(context_->all_pages().size(), 5u);
  EXPECT_LE(max_open_, 2u);
  for (const auto& page : context_->all_pages()) EXPECT_TRUE(page->closed());
  // Reported as each was done, the repeated one at both places at once; a
  // freed slot is taken at once, so the later products do not wait for the
  // page that never sends its seed: 0.8 s the slow seed, then at once the
  // failed load, 0.1 s later the fast seed and the immediate one, and at 1 s
  // after its load the page without a seed.
  EXPECT_EQ(done_order_, (std::vector<std::size_t>{0, 3, 2, 4, 5, 1}));
}

TEST_F(BatchCapture, TheBrowserGoingAwayEndsTheRunAfterReportingWhatWasDone) {
  behaviours_ = {{"B0FIRST", {.seed_after = 0}}, {"B0DIES", {.browser_dies_after = 0.2}}, {"B0LATER", {.seed_after = 0.5}}};
  EXPECT_THROW(service_.capture_seed_requests(options({"B0FIRST", "B0DIES", "B0LATER"}, 1)), automation::TargetClosedError);
  EXPECT_EQ(done_order_, std::vector<std::size_t>{0});
  EXPECT_EQ(context_->all_pages().size(), 2u);  // nothing more was opened
}

TEST_F(BatchCapture, ParallelOutsideOneToThirtyTwoIsRefusedBeforeAnyBrowserWork) {
  for (int parallel : {0, -1, 33}) {
    EXPECT_THROW(service_.capture_seed_requests(options({"B0X"}, parallel)), std::invalid_argument) << parallel;
  }
  EXPECT_TRUE(browser_->calls().empty());
}

}  // namespace
