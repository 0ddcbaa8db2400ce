#pragma once
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vorlane::amazon_rufus::domain {

// The first request a marketplace page sent to the Rufus streaming endpoint.
struct SeedRequestRecord {
  std::string request_url;
  std::map<std::string, std::string> request_headers;
  std::string request_body;
  std::string page_url;
  std::string tab_id;  // may be empty
  std::string asin;
  std::string country;
  std::int64_t captured_at = 0;  // wall-clock milliseconds since the Unix epoch

  bool operator==(const SeedRequestRecord&) const = default;
};

// JSON object whose keys are the eight field names, in declaration order.
nlohmann::ordered_json to_json(const SeedRequestRecord& record);
// Throws nlohmann::json::exception for a missing or mistyped field.
SeedRequestRecord seed_request_record_from_json(const nlohmann::ordered_json& value);

}  // namespace vorlane::amazon_rufus::domain
