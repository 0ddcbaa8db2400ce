#pragma once
// Recognising the seed request and building its record.

#include <memory>
#include <string>
#include <vector>

#include "automation/automation.hpp"
#include "vorlane/amazon_rufus/domain/models.hpp"

namespace platform {
class Clock;
}

namespace vorlane::amazon_rufus::services::capture {

inline constexpr const char* kRufusStreamingPath = "/rufus/cl/streaming";

// Holds at most one record: the first seed request seen.
using CaptureList = std::vector<domain::SeedRequestRecord>;

// Trimmed, then upper-cased: how `asin` and `country` are stored and shown.
std::string normalized_identifier(const std::string& text);

// "tabId=" in the URL first (even when its value is empty), else the body's
// "tabId" then "tab_id"; empty when none.
std::string extract_tab_id(const std::string& request_url, const std::string& request_body);

struct SeedObserverBinding {
  std::string asin;      // as the caller gave it; stored trimmed and upper-cased
  std::string country;   // likewise
  std::string page_url;  // fallback when the page's URL is empty
  std::shared_ptr<CaptureList> captured;
  std::weak_ptr<automation::Page> page;  // whose current URL goes into the record
  platform::Clock* clock = nullptr;      // source of captured_at
  // The watch flow tests the list before reading the URL; the direct capture
  // reads the URL first. Same outcome.
  bool check_list_first = false;
};

// The "request" observer: the first request whose URL contains the streaming
// path becomes a record in the capture list; everything else is ignored.
automation::Page::RequestHandler make_seed_observer(SeedObserverBinding binding);

// The record for a request already recognised.
domain::SeedRequestRecord build_seed_record(automation::Request& request, const SeedObserverBinding& binding);

}  // namespace vorlane::amazon_rufus::services::capture
