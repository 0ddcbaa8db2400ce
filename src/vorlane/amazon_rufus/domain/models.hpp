#pragma once
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vorlane::amazon_rufus::domain {

// The first request a marketplace page sent to the Rufus streaming endpoint.
// A plain value: copied freely, read from any thread.
struct SeedRequestRecord {
  std::string request_url;                              // as the browser sent it, query included
  std::map<std::string, std::string> request_headers;  // name to value, as the browser reported them
  std::string request_body;                             // the whole body, never cut
  std::string page_url;                                 // the address of the tab that sent it
  std::string tab_id;                                   // the URL's tabId=, else the body's tabId/tab_id; may be empty
  std::string asin;                                     // normalized: trimmed, upper case
  std::string country;                                  // normalized: trimmed, upper case
  std::int64_t captured_at = 0;                         // wall-clock milliseconds since the Unix epoch

  bool operator==(const SeedRequestRecord&) const = default;
};

// JSON object whose keys are the eight field names, in declaration order.
nlohmann::ordered_json to_json(const SeedRequestRecord& record);
// Throws nlohmann::json::exception for a missing or mistyped field.
SeedRequestRecord seed_request_record_from_json(const nlohmann::ordered_json& value);

}  // namespace vorlane::amazon_rufus::domain
