#pragma once
// Recognising the seed request and building its record.

#include <exception>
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

// The URL's path begins with the streaming path's whole segments: it is
// /rufus/cl/streaming or lies below it (case-sensitive). /rufus/cl/streaming-metrics
// and /a/rufus/cl/streaming are other endpoints; the query and fragment do not
// count, so a beacon that names the path is no seed.
bool is_seed_url(const std::string& url);

// Trimmed, then upper-cased: how `asin` and `country` are stored and shown.
std::string normalized_identifier(const std::string& text);

// "tabId=" in the URL first (even when its value is empty), else the body's
// "tabId" then "tab_id"; empty when none.
std::string extract_tab_id(const std::string& request_url, const std::string& request_body);

// The product a seed is captured for, and where its record goes: one value,
// handed as it is to the observer of each page that may send it.
struct SeedTarget {
  std::string asin;      // as the caller gave it; stored trimmed and upper-cased
  std::string country;   // likewise
  std::string page_url;  // fallback when the page's URL is empty
  std::shared_ptr<CaptureList> captured;
  // Where the observer keeps why a seed's body could not be read, while no
  // record exists (the first such failure); none when null.
  std::shared_ptr<std::exception_ptr> body_failure;
};

struct SeedObserverBinding {
  SeedTarget target;
  std::weak_ptr<automation::Page> page;  // whose current URL goes into the record
  platform::Clock* clock = nullptr;      // source of captured_at
  // The watch flow tests the list before reading the URL; the direct capture
  // reads the URL first. Same outcome.
  bool check_list_first = false;
};

// The "request" observer: the first request to the streaming path (is_seed_url)
// becomes a record in the capture list; everything else is ignored.
automation::Page::RequestHandler make_seed_observer(SeedObserverBinding binding);

// Throws SeedRequestNotCapturedError (the body failure as its cause) when a
// seed was seen whose body the browser would not give; the operation calls it
// when it ends without a record, instead of inventing a body.
void throw_if_seed_body_unavailable(const std::shared_ptr<std::exception_ptr>& body_failure,
                                    const std::string& page_url);

// The record for a request already recognised.
domain::SeedRequestRecord build_seed_record(automation::Request& request, const SeedObserverBinding& binding);

}  // namespace vorlane::amazon_rufus::services::capture
