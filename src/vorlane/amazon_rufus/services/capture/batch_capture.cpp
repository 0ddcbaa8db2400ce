// capture_seed_requests: many product pages over one connection, a few tabs at
// a time. Each tab is watched as the single capture watches its one (the seed
// during the load or up to a second after DOMContentLoaded), and closed as soon
// as its product is done, so a person's browser does not fill with tabs.

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "platform/clock.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"
#include "vorlane/amazon_rufus/services/capture/seed_request.hpp"
#include "vorlane/amazon_rufus/services/capture/timing.hpp"
#include "vorlane/amazon_rufus/services/operation.hpp"

namespace vorlane::amazon_rufus::services {
namespace {

using std::chrono::milliseconds;
using GotoState = automation::Page::GotoState;

constexpr int kMaxParallel = 32;
constexpr platform::Seconds kSettleWait{1.0};

// One product tab while it is open.
struct OpenProduct {
  std::size_t product = 0;  // index of its first occurrence
  automation::PagePtr page;
  std::shared_ptr<capture::CaptureList> captured;
  std::shared_ptr<std::exception_ptr> body_failure;
  platform::Seconds deadline{};                  // for the load
  std::optional<platform::Seconds> loaded_at;    // DOMContentLoaded seen
  GotoState state = GotoState::pending;
  std::exception_ptr closed;  // the tab went away under a wait on it
};

std::exception_ptr not_captured(const OpenProduct& open, const std::string& country, const std::string& page_url) {
  try {
    capture::throw_if_seed_body_unavailable(open.body_failure, page_url);
  } catch (...) {
    return std::current_exception();
  }
  return std::make_exception_ptr(domain::SeedRequestNotCapturedError(
      std::string(capture::kNotCapturedPrefix) + capture::normalized_identifier(country) + capture::kNotCapturedMiddle +
      page_url));
}

}  // namespace

std::vector<SeedOutcome> BrowserAttachService::capture_seed_requests(const CaptureSeedRequestsOptions& options) {
  if (options.parallel < 1 || options.parallel > kMaxParallel)
    throw std::invalid_argument("parallel must be 1 to " + std::to_string(kMaxParallel) + ", not " +
                                std::to_string(options.parallel));
  const auto& products = options.products;
  // Equal ASINs are one product, reported at each of its places.
  std::vector<std::vector<std::size_t>> places(products.size());
  std::deque<std::size_t> to_open;
  {
    std::map<std::string, std::size_t> first;
    for (std::size_t i = 0; i < products.size(); ++i) {
      auto [it, fresh] = first.emplace(capture::normalized_identifier(products[i].asin), i);
      places[it->second].push_back(i);
      if (fresh) to_open.push_back(i);
    }
  }
  std::vector<std::optional<SeedOutcome>> outcomes(products.size());

  platform::Clock& clock = this->clock();
  operation::Attachment attached(operation::seed_capture_attachment(options), load_client_, env());

  attached.run([&] {
    const auto& context = attached.context();
    if (options.storage_state) {
      auto state = context->storage_state();
      *options.storage_state = state.is_object() ? std::move(state) : nlohmann::ordered_json::object();
    }
    const platform::Seconds budget = std::chrono::seconds(std::max(options.timeout_seconds, 1));
    std::vector<OpenProduct> open;

    const auto finish = [&](OpenProduct& product, SeedOutcome outcome) {
      if (product.page->can_close()) product.page->close_without_waiting();
      for (std::size_t place : places[product.product]) {
        outcomes[place] = outcome;
        if (options.on_done) options.on_done(place, outcome);
      }
    };
    // A product's failure may be the browser's: then the run ends here.
    const auto throw_if_browser_gone = [&] { attached.browser().contexts(); };

    try {
      while (!to_open.empty() || !open.empty()) {
        while (open.size() < static_cast<std::size_t>(options.parallel) && !to_open.empty()) {
          const std::size_t index = to_open.front();
          to_open.pop_front();
          OpenProduct product{.product = index,
                              .page = context->new_page(),
                              .captured = std::make_shared<capture::CaptureList>(),
                              .body_failure = std::make_shared<std::exception_ptr>()};
          product.page->on_request(capture::make_seed_observer({
              .target = {.asin = products[index].asin,
                         .country = options.country,
                         .page_url = products[index].page_url,
                         .captured = product.captured,
                         .body_failure = product.body_failure},
              .page = product.page,
              .clock = &clock,
              .check_list_first = false,
          }));
          current_page = product.page;
          product.deadline = clock.now() + budget;
          product.page->start_goto(products[index].page_url);
          open.push_back(std::move(product));
        }

        const platform::Seconds now = clock.now();
        bool any_done = false;
        for (auto it = open.begin(); it != open.end();) {
          OpenProduct& product = *it;
          const std::string& page_url = products[product.product].page_url;
          std::string error;
          product.state = product.page->goto_state(&error);
          std::optional<SeedOutcome> outcome;
          if (!product.captured->empty()) {
            outcome = product.captured->front();
          } else if (product.closed) {
            outcome = product.closed;
          } else if (product.state == GotoState::failed) {
            throw_if_browser_gone();
            try {
              capture::throw_if_seed_body_unavailable(product.body_failure, page_url);
              outcome = std::make_exception_ptr(automation::NavigationError(error));
            } catch (...) {
              outcome = std::current_exception();
            }
          } else if (product.state == GotoState::loaded) {
            if (!product.loaded_at) product.loaded_at = now;
            if (now - *product.loaded_at >= kSettleWait) outcome = not_captured(product, options.country, page_url);
          } else if (now >= product.deadline) {
            outcome = std::make_exception_ptr(automation::NavigationTimeoutError(
                "Timeout " + std::to_string(std::chrono::duration_cast<milliseconds>(budget).count()) +
                "ms exceeded while navigating to \"" + page_url + "\" (waiting until \"domcontentloaded\")"));
          }
          if (outcome) {
            finish(product, std::move(*outcome));
            it = open.erase(it);
            any_done = true;
          } else {
            ++it;
          }
        }
        // A freed tab is taken by the next product before anything waits.
        if (open.empty() || (any_done && !to_open.empty())) continue;

        // Until the nearest time limit, or until any tab has news.
        platform::Seconds next = open.front().deadline;
        for (const auto& product : open) next = std::min(next, product.loaded_at ? *product.loaded_at + kSettleWait : product.deadline);
        const auto news = [&] {
          return std::any_of(open.begin(), open.end(), [](const OpenProduct& product) {
            return !product.captured->empty() || product.page->goto_state() != product.state;
          });
        };
        try {
          open.front().page->wait_until(capture::remaining(next, clock), news);
        } catch (const automation::TargetClosedError&) {
          // That tab went away (someone closed it), unless the browser went with it.
          throw_if_browser_gone();
          open.front().closed = std::current_exception();
        }
      }
    } catch (...) {
      // Stopped (the browser gone, an interruption): no tab of ours is left behind.
      for (auto& product : open)
        if (product.page->can_close()) product.page->close_without_waiting();
      throw;
    }
  });

  std::vector<SeedOutcome> done;
  done.reserve(outcomes.size());
  for (auto& outcome : outcomes) done.push_back(std::move(*outcome));
  return done;
}

}  // namespace vorlane::amazon_rufus::services
