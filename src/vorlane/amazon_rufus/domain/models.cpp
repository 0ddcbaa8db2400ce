#include "vorlane/amazon_rufus/domain/models.hpp"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/base64.hpp"

namespace vorlane::amazon_rufus::domain {

const std::string& exact_body(const SeedRequestRecord& record) {
  return record.request_body_bytes ? *record.request_body_bytes : record.request_body;
}

namespace {

// From a record to read or to take apart: a body may be many megabytes.
template <class Record>
nlohmann::ordered_json record_json(Record&& record) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [name, value] : record.request_headers) headers[name] = value;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Room for every field at once: growing would copy each value, the body too.
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(9);
  out["request_url"] = record.request_url;
  out["request_headers"] = std::move(headers);
  out["request_body"] = std::forward<Record>(record).request_body;  // moved from a record given to keep
  if (record.request_body_bytes) out["request_body_base64"] = platform::encode_base64(*record.request_body_bytes);
  out["page_url"] = record.page_url;
  out["tab_id"] = record.tab_id;
  out["asin"] = record.asin;
  out["country"] = record.country;
  out["captured_at"] = record.captured_at;
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const SeedRequestRecord& record) { return record_json(record); }
nlohmann::ordered_json to_json(SeedRequestRecord&& record) { return record_json(std::move(record)); }

SeedRequestRecord seed_request_record_from_json(const nlohmann::ordered_json& value) {
  SeedRequestRecord record;
  record.request_url = value.at("request_url").get<std::string>();
  for (const auto& [name, header] : value.at("request_headers").items())
    record.request_headers[name] = header.get<std::string>();
  record.request_body = value.at("request_body").get<std::string>();
  if (const auto bytes = value.find("request_body_base64"); bytes != value.end()) {
    record.request_body_bytes = platform::decode_base64(bytes->get_ref<const std::string&>());
    if (!record.request_body_bytes) throw std::invalid_argument("request_body_base64 is not base64");
  }
  record.page_url = value.at("page_url").get<std::string>();
  record.tab_id = value.at("tab_id").get<std::string>();
  record.asin = value.at("asin").get<std::string>();
  record.country = value.at("country").get<std::string>();
  record.captured_at = value.at("captured_at").get<std::int64_t>();
  return record;
}

}  // namespace vorlane::amazon_rufus::domain
