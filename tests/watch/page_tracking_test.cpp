#include "vorlane/amazon_rufus/services/capture/page_tracking.hpp"

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_automation.hpp"
#include "support/fake_clock.hpp"
#include "vorlane/amazon_rufus/services/capture/guards.hpp"
#include "vorlane/amazon_rufus/services/diagnostics/page_trace.hpp"

namespace {

namespace capture = vorlane::amazon_rufus::services::capture;
namespace diagnostics = vorlane::amazon_rufus::services::diagnostics;
using vorlane_test::FakeBrowser;
using vorlane_test::FakeClock;
using vorlane_test::FakeContext;
using vorlane_test::FakePage;
using vorlane_test::PageEventTiming;

const std::string kAdUrl = std::string("https://") + capture::kAdvertisingHost + "/x/click?token=1";
const std::string kSeedUrl = "https://www.amazon.com/rufus/cl/streaming?marketplace=test";

// The trace line for the page as it shows `url` (its current address by default).
std::string line(const std::string& event, const FakePage& page, const std::string& source,
                 const std::optional<std::string>& url = std::nullopt) {
  return diagnostics::format_debug_page_event(event, page.id(), source,
                                              diagnostics::sanitize_debug_url(url.value_or(page.url())));
}

class PageTrackingTest : public testing::Test {
 protected:
  void SetUp() override { context = browser->add_context(); }

  std::shared_ptr<capture::PageTracker> make_tracker(bool trace = true) {
    return std::make_shared<capture::PageTracker>(context, capture::TrackingOptions{
                                                               .target = {.asin = " b0test ",
                                                                          .country = "us",
                                                                          .page_url = "https://www.amazon.com/dp/B0TEST",
                                                                          .captured = captured},
                                                               .clock = &clock,
                                                               .debug_pages_enabled = trace,
                                                               .trace_out = &trace_out,
                                                           });
  }

  static void expect_observed_once(const FakePage& page) {
    EXPECT_EQ(page.request_handlers.size(), 1u);
    EXPECT_EQ(page.frame_navigated_handlers.size(), 1u);
    EXPECT_EQ(page.close_handlers.size(), 1u);
  }

  FakeClock clock;
  std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>(&clock);
  std::shared_ptr<FakeContext> context;
  std::shared_ptr<capture::CaptureList> captured = std::make_shared<capture::CaptureList>();
  std::ostringstream trace_out;
};

TEST_F(PageTrackingTest, StartRegistersOpenTabsAsExistingAndNeverGuardsThem) {
  auto home = context->add_page("https://www.amazon.com/?ref=nav");
  auto ad = context->add_page(kAdUrl);
  auto tracker = make_tracker();
  tracker->start();

  EXPECT_EQ(tracker->page_sources().at(home->id()), capture::PageSource::existing);
  EXPECT_EQ(tracker->page_sources().at(ad->id()), capture::PageSource::existing);
  expect_observed_once(*home);
  expect_observed_once(*ad);
  EXPECT_FALSE(ad->closed());
  ad->emit_frame_navigated();
  EXPECT_FALSE(ad->closed());
  EXPECT_EQ(trace_out.str(), line("created", *home, "existing") + line("created", *ad, "existing"));
  EXPECT_EQ(browser->calls(), (std::vector<std::string>{"pages", "on page"}));

  // Both are observed for the seed request; only the first request counts.
  home->emit_request(kSeedUrl, R"({"tabId":"t1"})");
  ad->emit_request(kSeedUrl, R"({"tabId":"t2"})");
  ASSERT_EQ(captured->size(), 1u);
  EXPECT_EQ(captured->front().tab_id, "t1");
  EXPECT_EQ(captured->front().page_url, "https://www.amazon.com/?ref=nav");
  EXPECT_EQ(captured->front().asin, "B0TEST");
  EXPECT_EQ(captured->front().country, "US");
}

TEST_F(PageTrackingTest, ServicePageKeepsItsLabelWhateverTheTimingOfItsPageEvent) {
  for (const auto timing : {PageEventTiming::kDuringNewPage, PageEventTiming::kAfterNewPage, PageEventTiming::kNever}) {
    SCOPED_TRACE(static_cast<int>(timing));
    SetUp();
    trace_out.str("");
    context->page_event_timing = timing;
    auto tracker = make_tracker();
    tracker->start();

    auto page = tracker->new_service_page(capture::PageSource::login);
    browser->hub().deliver_due();  // a late event arrives at the next blocking call

    ASSERT_EQ(context->all_pages().size(), 1u);
    auto fake = context->page(0);
    EXPECT_EQ(page.get(), fake.get());
    EXPECT_EQ(tracker->page_sources().at(page->id()), capture::PageSource::login);
    EXPECT_TRUE(tracker->pending_page_sources().empty());
    EXPECT_TRUE(tracker->registered_page_ids().contains(page->id()));
    expect_observed_once(*fake);
    EXPECT_EQ(trace_out.str(), line("created", *fake, "vorlane-login"));
  }
}

TEST_F(PageTrackingTest, AnotherTabsEventDuringNewPageTakesThePendingLabel) {
  std::shared_ptr<FakePage> popup;
  context->during_new_page = [&](FakeContext& ctx, const std::shared_ptr<FakePage>&) {
    popup = ctx.open_external_page(kAdUrl);
  };
  auto tracker = make_tracker();
  tracker->start();

  auto page = tracker->new_service_page(capture::PageSource::product);
  auto service_tab = std::dynamic_pointer_cast<FakePage>(page);
  ASSERT_TRUE(popup && service_tab);

  // The pop-up took the service label and is therefore never closed by the guard.
  EXPECT_EQ(tracker->page_sources().at(popup->id()), capture::PageSource::product);
  EXPECT_FALSE(popup->closed());
  // The service tab was registered by its own event as external; its entry is
  // then set to the service label, while its navigation guard stays external.
  EXPECT_EQ(tracker->page_sources().at(service_tab->id()), capture::PageSource::product);
  EXPECT_TRUE(tracker->pending_page_sources().empty());
  expect_observed_once(*popup);
  expect_observed_once(*service_tab);
  EXPECT_EQ(trace_out.str(), line("created", *popup, "vorlane-product") + line("created", *service_tab, "external"));

  service_tab->set_url(kAdUrl);
  service_tab->emit_frame_navigated();
  EXPECT_TRUE(service_tab->closed());
  // Its closing is reported with the label looked up now.
  EXPECT_EQ(trace_out.str(), line("created", *popup, "vorlane-product") +
                                 line("created", *service_tab, "external", "about:blank") +
                                 line("closed", *service_tab, "vorlane-product"));
}

TEST_F(PageTrackingTest, FailedNewPageTakesItsLabelBackAndPropagates) {
  context->new_page_error = std::make_exception_ptr(std::runtime_error("tab refused"));
  auto tracker = make_tracker();
  tracker->start();
  EXPECT_THROW(tracker->new_service_page(capture::PageSource::login), std::runtime_error);
  EXPECT_TRUE(tracker->pending_page_sources().empty());
  EXPECT_TRUE(tracker->page_sources().empty());

  // A tab appearing later is external, not a stale service page.
  context->new_page_error = nullptr;
  auto later = context->open_external_page("https://www.amazon.com/");
  EXPECT_EQ(tracker->page_sources().at(later->id()), capture::PageSource::external);
}

TEST_F(PageTrackingTest, WithoutContextOnTheRescanFindsLateTabsAsExternal) {
  context->on_available = false;
  auto tracker = make_tracker();
  tracker->start();
  EXPECT_EQ(browser->calls(), (std::vector<std::string>{"pages"}));

  auto login = tracker->new_service_page(capture::PageSource::login);
  auto late = context->open_external_page("https://www.amazon.com/gp/help");
  EXPECT_FALSE(tracker->page_sources().contains(late->id()));
  EXPECT_TRUE(late->request_handlers.empty());

  tracker->rescan();
  tracker->rescan();
  EXPECT_EQ(tracker->page_sources().at(login->id()), capture::PageSource::login);
  EXPECT_EQ(tracker->page_sources().at(late->id()), capture::PageSource::external);
  expect_observed_once(*late);
  expect_observed_once(*context->page(0));
  EXPECT_EQ(trace_out.str(), line("created", *context->page(0), "vorlane-login") +
                                 line("created", *late, "external"));
}

TEST_F(PageTrackingTest, PageSeenByEventAndByRescanIsRegisteredOnce) {
  auto tracker = make_tracker();
  tracker->start();
  auto popup = context->open_external_page("https://www.amazon.com/popup");
  tracker->rescan();
  tracker->register_page(popup);
  expect_observed_once(*popup);
  EXPECT_EQ(trace_out.str(), line("created", *popup, "external"));
}

TEST_F(PageTrackingTest, TabGuardClosesExternalAdTabsAtRegistrationOrLaterNavigation) {
  auto tracker = make_tracker();
  tracker->start();

  auto ad_popup = context->open_external_page(kAdUrl);
  EXPECT_TRUE(ad_popup->closed());
  EXPECT_EQ(trace_out.str(), line("closed", *ad_popup, "external") + line("created", *ad_popup, "external"));

  trace_out.str("");
  auto blank = context->open_external_page("");
  EXPECT_FALSE(blank->closed());
  blank->set_url("https://www.amazon.com/deals");
  blank->emit_frame_navigated();
  EXPECT_FALSE(blank->closed());
  blank->set_url("https://AAX-US-EAST.amazon-adsystem.com:443/x");
  blank->emit_frame_navigated();
  EXPECT_TRUE(blank->closed());
  EXPECT_EQ(trace_out.str(), line("created", *blank, "external", "") + line("closed", *blank, "external"));
  // Entries are never removed.
  EXPECT_TRUE(tracker->registered_page_ids().contains(ad_popup->id()));
  EXPECT_TRUE(tracker->page_sources().contains(blank->id()));
}

TEST_F(PageTrackingTest, RegistrationNestedInItsOwnGuardStopsAtTheRegisteredSet) {
  auto tracker = make_tracker();
  tracker->start();
  auto ad = context->add_page(kAdUrl);
  // Delivered while the guard's close() blocks, i.e. in the middle of the registration.
  browser->hub().post([&] { tracker->register_page(ad); });
  tracker->register_page(ad);
  EXPECT_TRUE(ad->closed());
  EXPECT_EQ(browser->hub().pending(), 0u);
  expect_observed_once(*ad);
  EXPECT_EQ(trace_out.str(), line("closed", *ad, "external") + line("created", *ad, "external"));
}

TEST_F(PageTrackingTest, ClosedByThePersonIsReportedOnceWithItsLabel) {
  auto existing = context->add_page("https://www.amazon.com/");
  auto tracker = make_tracker();
  tracker->start();
  trace_out.str("");
  existing->close_externally();
  EXPECT_EQ(trace_out.str(), line("closed", *existing, "existing"));
  EXPECT_EQ(tracker->page_sources().at(existing->id()), capture::PageSource::existing);
  EXPECT_TRUE(tracker->registered_page_ids().contains(existing->id()));
}

TEST_F(PageTrackingTest, TraceOffWritesNothingAndLabelsAllTheSame) {
  auto existing = context->add_page("https://www.amazon.com/");
  auto tracker = make_tracker(/*trace=*/false);
  tracker->start();
  auto login = tracker->new_service_page(capture::PageSource::login);
  auto popup = context->open_external_page(kAdUrl);
  tracker->debug_page_event(capture::PageEvent::navigated, *login);
  existing->close_externally();
  EXPECT_EQ(trace_out.str(), "");
  EXPECT_EQ(tracker->page_sources().at(existing->id()), capture::PageSource::existing);
  EXPECT_EQ(tracker->page_sources().at(login->id()), capture::PageSource::login);
  EXPECT_EQ(tracker->page_sources().at(popup->id()), capture::PageSource::external);
  EXPECT_TRUE(popup->closed());
}

TEST_F(PageTrackingTest, DebugPageEventLabelIsTheGivenOneTheLookedUpOneOrExternal) {
  auto existing = context->add_page("https://www.amazon.com/a?b");
  auto unknown = context->add_page("about:blank");
  auto tracker = make_tracker();
  tracker->start();
  trace_out.str("");
  tracker->debug_page_event(capture::PageEvent::navigated, *existing);
  tracker->debug_page_event(capture::PageEvent::navigated, *existing, std::nullopt);
  tracker->debug_page_event(capture::PageEvent::navigated, *existing, capture::PageSource::product);
  auto stranger = std::make_shared<FakePage>(browser->shared_hub(), "https://x.example/?q");
  tracker->debug_page_event(capture::PageEvent::closed, *stranger);
  EXPECT_EQ(trace_out.str(), line("navigated", *existing, "existing") + line("navigated", *existing, "existing") +
                                 line("navigated", *existing, "vorlane-product") +
                                 line("closed", *stranger, "external"));
  (void)unknown;
}

TEST_F(PageTrackingTest, TraceErrorsOfARegistrationReachTheCallerAfterTheIdIsMarked) {
  auto broken = context->add_page("https://[broken/x");
  auto tracker = make_tracker();
  EXPECT_THROW(tracker->start(), std::invalid_argument);
  EXPECT_TRUE(tracker->registered_page_ids().contains(broken->id()));
  // Not registered again.
  EXPECT_NO_THROW(tracker->rescan());
  EXPECT_EQ(broken->request_handlers.size(), 1u);
}

TEST_F(PageTrackingTest, EventsAfterTheTrackerIsGoneReachNothing) {
  auto existing = context->add_page("https://www.amazon.com/");
  auto tracker = make_tracker();
  tracker->start();
  trace_out.str("");
  tracker.reset();
  existing->close_externally();
  auto late = context->open_external_page(kAdUrl);
  EXPECT_EQ(trace_out.str(), "");
  EXPECT_FALSE(late->closed());
  EXPECT_TRUE(browser->hub().dropped_errors.empty());
}

}  // namespace
