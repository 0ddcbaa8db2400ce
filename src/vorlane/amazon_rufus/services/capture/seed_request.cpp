#include "vorlane/amazon_rufus/services/capture/seed_request.hpp"

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "vorlane/amazon_rufus/services/json_values.hpp"

namespace vorlane::amazon_rufus::services::capture {
namespace {

constexpr std::string_view kUrlTabIdMarker = "tabId=";

// Strings as they are, integers as decimal digits. Everything else (a
// fraction, true, a non-empty array or object) as its compact JSON text, so the
// id stays recognisable; integers too large for 64 bits arrive as fractions.
std::string tab_id_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return value.dump();
}

}  // namespace

std::string normalized_identifier(const std::string& text) {
  return platform::to_upper(platform::trim_whitespace(text));
}

std::string extract_tab_id(const std::string& request_url, const std::string& request_body) {
  if (const auto at = request_url.find(kUrlTabIdMarker); at != std::string::npos) {
    // The URL wins even with an empty value; no decoding, a fragment stays.
    const auto start = at + kUrlTabIdMarker.size();
    const auto end = request_url.find('&', start);
    return request_url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

  const auto body = nlohmann::json::parse(request_body, nullptr, /*allow_exceptions=*/false);
  // Invalid JSON comes back as "discarded"; a valid body that is no object has no keys.
  if (!body.is_object()) return {};
  const nlohmann::json* chosen = nullptr;
  if (const auto it = body.find("tabId"); it != body.end() && !json_is_falsy(*it)) {
    chosen = &*it;
  } else if (const auto alt = body.find("tab_id"); alt != body.end()) {
    chosen = &*alt;
  }
  if (chosen == nullptr || json_is_falsy(*chosen)) return {};
  return tab_id_text(*chosen);
}

domain::SeedRequestRecord build_seed_record(automation::Request& request, const SeedObserverBinding& binding) {
  domain::SeedRequestRecord record;
  record.request_url = request.url();
  record.request_headers = request.headers();
  const auto body = request.post_data();
  record.request_body = body && !body->empty() ? *body : std::string("{}");
  if (const auto page = binding.page.lock()) record.page_url = page->url();
  if (record.page_url.empty()) record.page_url = binding.page_url;
  record.tab_id = extract_tab_id(record.request_url, record.request_body);
  record.asin = normalized_identifier(binding.asin);
  record.country = normalized_identifier(binding.country);
  // Taken last, after every other field.
  platform::Clock& clock = binding.clock ? *binding.clock : platform::real_clock();
  record.captured_at = clock.wall_clock_ms();
  return record;
}

automation::Page::RequestHandler make_seed_observer(SeedObserverBinding binding) {
  if (!binding.captured) binding.captured = std::make_shared<CaptureList>();
  return [binding = std::move(binding)](automation::Request& request) {
    auto& captured = *binding.captured;
    if (binding.check_list_first && !captured.empty()) return;
    if (request.url().find(kRufusStreamingPath) == std::string::npos) return;
    if (!captured.empty()) return;
    // A failure while building leaves the list empty, so the next match is tried again.
    captured.push_back(build_seed_record(request, binding));
  };
}

}  // namespace vorlane::amazon_rufus::services::capture
