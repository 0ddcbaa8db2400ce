#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vorlane::amazon_rufus::domain {

// The first request a marketplace page sent to the Rufus streaming endpoint.
// A plain value: copied freely, read from any thread.
struct SeedRequestRecord {
  std::string request_url;                              // as the browser sent it, query included
  std::map<std::string, std::string> request_headers;  // name to value, as the browser reported them
  // The whole body as text, never cut: its UTF-8 reading, with U+FFFD where
  // the bytes are not UTF-8 (then request_body_bytes holds them).
  std::string request_body;
  std::string page_url;                                 // the address of the tab that sent it
  std::string tab_id;                                   // the URL's tabId=, else the body's tabId/tab_id; may be empty
  std::string asin;                                     // normalized: trimmed, upper case
  std::string country;                                  // normalized: trimmed, upper case
  std::int64_t captured_at = 0;                         // wall-clock milliseconds since the Unix epoch
  // The body's exact bytes when they are not valid UTF-8; none for a text body.
  std::optional<std::string> request_body_bytes;

  bool operator==(const SeedRequestRecord&) const = default;
};

// The bytes the page sent: request_body_bytes when there are such, else request_body.
const std::string& exact_body(const SeedRequestRecord& record);

// JSON object whose keys are the eight field names in declaration order, with
// "request_body_base64" (the exact bytes in base64) after "request_body" when
// the body is not UTF-8.
nlohmann::ordered_json to_json(const SeedRequestRecord& record);
// The same, taking the record's body instead of copying it.
nlohmann::ordered_json to_json(SeedRequestRecord&& record);
// Throws nlohmann::json::exception for a missing or mistyped field, and
// std::invalid_argument for a "request_body_base64" that is not base64.
SeedRequestRecord seed_request_record_from_json(const nlohmann::ordered_json& value);

}  // namespace vorlane::amazon_rufus::domain
