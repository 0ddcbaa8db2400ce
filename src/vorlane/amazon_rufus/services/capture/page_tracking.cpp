#include "vorlane/amazon_rufus/services/capture/page_tracking.hpp"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "platform/clock.hpp"
#include "vorlane/amazon_rufus/services/capture/guards.hpp"
#include "vorlane/amazon_rufus/services/diagnostics/page_trace.hpp"

namespace vorlane::amazon_rufus::services::capture {

PageTracker::PageTracker(automation::BrowserContextPtr context, TrackingOptions options)
    : context_(std::move(context)), options_(std::move(options)) {
  if (!options_.target.captured) options_.target.captured = std::make_shared<CaptureList>();
  if (!options_.clock) options_.clock = &platform::real_clock();
}

std::string_view label(PageSource source) {
  switch (source) {
    case PageSource::existing:
      return "existing";
    case PageSource::login:
      return "vorlane-login";
    case PageSource::product:
      return "vorlane-product";
    case PageSource::external:
      break;
  }
  return "external";
}

std::string_view label(PageEvent event) {
  switch (event) {
    case PageEvent::created:
      return "created";
    case PageEvent::navigated:
      return "navigated";
    case PageEvent::closed:
      break;
  }
  return "closed";
}

void PageTracker::debug_page_event(PageEvent event, automation::Page& page, std::optional<PageSource> source) {
  if (!options_.debug_pages_enabled) return;
  if (!source) {
    const auto found = page_sources_.find(page.id());
    source = found != page_sources_.end() ? found->second : PageSource::external;
  }
  std::ostream& out = options_.trace_out ? *options_.trace_out : std::cout;
  diagnostics::print_debug_page_event(label(event), page, label(*source), out);
}

automation::PagePtr PageTracker::new_service_page(PageSource source) {
  pending_page_sources_.push_back(source);
  // The context's page event for the new tab may already have taken the label
  // from the front; only a label still waiting at the end is ours to take back.
  const auto take_back_own_label = [this, source] {
    if (!pending_page_sources_.empty() && pending_page_sources_.back() == source) pending_page_sources_.pop_back();
  };
  automation::PagePtr page;
  try {
    page = context_->new_page();
  } catch (...) {
    take_back_own_label();
    throw;
  }
  take_back_own_label();
  if (!page) throw std::runtime_error("new_page returned no page");
  // The service page carries its own label even when another tab's event took
  // the pending one in the meantime.
  page_sources_[page->id()] = source;
  register_page(page);
  return page;
}

void PageTracker::register_page(const automation::PagePtr& page) {
  if (!page) return;
  const std::uint64_t page_id = page->id();
  if (!page_sources_.contains(page_id)) {
    if (!pending_page_sources_.empty()) {
      page_sources_[page_id] = pending_page_sources_.front();
      pending_page_sources_.pop_front();
    } else {
      page_sources_[page_id] = PageSource::external;
    }
  }
  // Marked before any client call: events delivered during the calls below may
  // register this page again, and must stop here.
  if (!registered_page_ids_.insert(page_id).second) return;

  const std::weak_ptr<automation::Page> weak_page = page;
  auto on_request = make_seed_observer(SeedObserverBinding{
      .target = options_.target,
      .page = weak_page,
      .clock = options_.clock,
      .check_list_first = true,
  });
  const PageSource source = page_sources_.at(page_id);

  // The label is bound now; a later change of the page's entry does not reach
  // the guard. The page is held weakly: its own callbacks must not keep it alive.
  auto on_frame_navigated = [watched_page = weak_page, watched_source = source] {
    if (const auto live = watched_page.lock()) close_blocked_external_page(*live, watched_source);
  };
  // Events that arrive after the call has dropped its tracking reach nothing.
  auto on_close = [tracker = weak_from_this(), weak_page] {
    const auto self = tracker.lock();
    const auto live = weak_page.lock();
    if (self && live) self->debug_page_event(PageEvent::closed, *live);
  };

  page->on_request(std::move(on_request));
  // The address a tab shows can also change without a navigation event (a
  // pop-up whose load the request filter failed): the guard looks again then.
  page->on_url_changed(on_frame_navigated);
  page->on_frame_navigated(std::move(on_frame_navigated));
  page->on_close(std::move(on_close));

  close_blocked_external_page(*page, source);
  debug_page_event(PageEvent::created, *page, source);
}

void PageTracker::start() {
  for (const auto& page : context_->pages()) {
    if (!page) continue;
    page_sources_.try_emplace(page->id(), PageSource::existing);
    register_page(page);
  }
  if (context_->has_on()) {
    context_->on_page([tracker = weak_from_this()](automation::PagePtr page) {
      if (const auto self = tracker.lock()) self->register_page(page);
    });
  }
}

void PageTracker::rescan() {
  for (const auto& page : context_->pages()) register_page(page);
}

}  // namespace vorlane::amazon_rufus::services::capture
