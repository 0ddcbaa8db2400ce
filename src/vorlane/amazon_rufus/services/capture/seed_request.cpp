#include "vorlane/amazon_rufus/services/capture/seed_request.hpp"

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"
#include "vorlane/amazon_rufus/services/json_values.hpp"

namespace vorlane::amazon_rufus::services::capture {
namespace {

constexpr std::string_view kUrlTabIdMarker = "tabId=";

// The source text of the last number under `key` in the top-level object.
// The DOM keeps a number beyond 64 bits only as a double; its digits are here.
class NumberTextReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit NumberTextReader(std::string_view key) : key_(key) {}
  std::string text;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t& source) override {
    if (at_key()) text = source;
    return value();
  }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) top_key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool at_key() const { return depth_ == 1 && top_key_ == key_; }
  bool value() {
    if (depth_ == 1) top_key_.clear();
    return true;
  }
  bool open() {
    value();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::string_view key_;
  std::string top_key_;
  int depth_ = 0;
};

// Strings as they are, integers as decimal digits, other numbers (fractions,
// integers beyond 64 bits) as written in the body. Everything else (true, a
// non-empty array or object) as its compact JSON text, so the id stays recognisable.
std::string tab_id_text(const nlohmann::json& value, const std::string& body, std::string_view key) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) {
    NumberTextReader reader(key);
    if (nlohmann::json::sax_parse(body, &reader) && !reader.text.empty()) return reader.text;
  }
  return value.dump();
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

  const auto body = nlohmann::json::parse(request_body, nullptr, /*allow_exceptions=*/false);
  // Invalid JSON comes back as "discarded"; a valid body that is no object has no keys.
  if (!body.is_object()) return {};
  const nlohmann::json* chosen = nullptr;
  std::string_view key = "tabId";
  if (const auto it = body.find(key); it != body.end() && !json_is_falsy(*it)) {
    chosen = &*it;
  } else if (const auto alt = body.find("tab_id"); alt != body.end()) {
    chosen = &*alt;
    key = "tab_id";
  }
  if (chosen == nullptr || json_is_falsy(*chosen)) return {};
  return tab_id_text(*chosen, request_body, key);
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
  if (record.page_url.empty()) record.page_url = binding.page_url;
  record.tab_id = extract_tab_id(record.request_url, record.request_body);
  record.asin = normalized_identifier(binding.asin);
  record.country = normalized_identifier(binding.country);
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
  if (!binding.captured) binding.captured = std::make_shared<CaptureList>();
  return [binding = std::move(binding)](automation::Request& request) {
    auto& captured = *binding.captured;
    if (binding.check_list_first && !captured.empty()) return;
    if (!is_seed_url(request.url())) return;
    if (!captured.empty()) return;
    // A failure while building leaves the list empty, so the next match is tried again.
    try {
      captured.push_back(build_seed_record(request, binding));
    } catch (const automation::RequestBodyUnavailableError&) {
      if (binding.body_failure && !*binding.body_failure) *binding.body_failure = std::current_exception();
      throw;
    }
  };
}

}  // namespace vorlane::amazon_rufus::services::capture
