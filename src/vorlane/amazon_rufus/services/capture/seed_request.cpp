#include "vorlane/amazon_rufus/services/capture/seed_request.hpp"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/cdp/json_reader.hpp"

#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"
#include "vorlane/amazon_rufus/services/json_values.hpp"

namespace vorlane::amazon_rufus::services::capture {
namespace {

constexpr std::string_view kUrlTabIdMarker = "tabId=";

// The last value of each of the top-level keys "tabId" and "tab_id" (a
// repeated key means its last value), read in one pass that builds nothing
// else, so a long string elsewhere in a body of many megabytes is never held
// twice. A number keeps its text as written: beyond 64 bits it is held only as a double.
struct TabIds {
  struct Value {
    const nlohmann::json* value = nullptr;
    std::string as_written;  // a number's text, for one read as a double
  };
  Value camel, snake;
};

// Strings as they are, integers as decimal digits, other numbers (fractions,
// integers beyond 64 bits) as written in the body. Everything else (true, a
// non-empty array or object) as its compact JSON text, so the id stays recognisable.
std::string tab_id_text(const TabIds::Value& id) {
  const nlohmann::json& value = *id.value;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float() && !id.as_written.empty()) return id.as_written;
  return value.dump();
}

std::string tab_id_from_body(const std::string& request_body) {
  TabIds ids;
  const auto is_id = [](const std::string& key) { return key == "tabId" || key == "tab_id"; };
  const auto document = automation::cdp::read_json(
      request_body, {.keep_key = [&](int depth, const std::string& key) { return depth > 1 || is_id(key); },
                     .on_float_text = [&](int depth, const std::string& key, std::string_view text) {
                       if (depth == 1 && is_id(key)) (key == "tabId" ? ids.camel : ids.snake).as_written = text;
                     }});
  // Invalid JSON has no keys, nor has a valid body that is no object.
  if (!document || !document->is_object()) return {};
  for (auto [key, id] : {std::pair{"tabId", &ids.camel}, std::pair{"tab_id", &ids.snake}}) {
    const auto it = document->find(key);
    if (it == document->end() || json_is_falsy(*it)) continue;  // "tabId" unless absent or nothing; then "tab_id"
    id->value = &*it;
    return tab_id_text(*id);
  }
  return {};
}
}  // namespace

bool is_seed_url(const std::string& url) {
  // The substring test first: nearly every request fails it, without a split.
  if (url.find(kRufusStreamingPath) == std::string::npos) return false;
  const std::string path = platform::split_url(url).path;
  const std::string_view streaming = kRufusStreamingPath;
  return path.starts_with(streaming) && (path.size() == streaming.size() || path[streaming.size()] == '/');
}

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
  return tab_id_from_body(request_body);
}

domain::SeedRequestRecord build_seed_record(automation::Request& request, const SeedObserverBinding& binding) {
  domain::SeedRequestRecord record;
  record.request_url = request.url();
  record.request_headers = request.headers();
  auto body = request.post_data();
  if (!body || body->empty()) {
    record.request_body = "{}";
  } else if (platform::is_utf8(*body)) {
    record.request_body = std::move(*body);
  } else {
    record.request_body = platform::utf8_replacing_ill_formed(*body);
    record.request_body_bytes = std::move(*body);
  }
  if (const auto page = binding.page.lock()) record.page_url = page->url();
  if (record.page_url.empty()) record.page_url = binding.target.page_url;
  record.tab_id = extract_tab_id(record.request_url, record.request_body);
  record.asin = normalized_identifier(binding.target.asin);
  record.country = normalized_identifier(binding.target.country);
  // Taken last, after every other field.
  platform::Clock& clock = binding.clock ? *binding.clock : platform::real_clock();
  record.captured_at = clock.wall_clock_ms();
  return record;
}

void throw_if_seed_body_unavailable(const std::shared_ptr<std::exception_ptr>& body_failure,
                                    const std::string& page_url) {
  if (!body_failure || !*body_failure) return;
  try {
    std::rethrow_exception(*body_failure);
  } catch (...) {
    std::throw_with_nested(domain::SeedRequestNotCapturedError(std::string(kSeedBodyUnavailable) + page_url));
  }
}

automation::Page::RequestHandler make_seed_observer(SeedObserverBinding binding) {
  if (!binding.target.captured) binding.target.captured = std::make_shared<CaptureList>();
  return [binding = std::move(binding)](automation::Request& request) {
    auto& captured = *binding.target.captured;
    if (binding.check_list_first && !captured.empty()) return;
    if (!is_seed_url(request.url())) return;
    if (!captured.empty()) return;
    // A failure while building leaves the list empty, so the next match is tried again.
    try {
      captured.push_back(build_seed_record(request, binding));
    } catch (const automation::RequestBodyUnavailableError&) {
      if (binding.target.body_failure && !*binding.target.body_failure)
        *binding.target.body_failure = std::current_exception();
      throw;
    }
  };
}

}  // namespace vorlane::amazon_rufus::services::capture
