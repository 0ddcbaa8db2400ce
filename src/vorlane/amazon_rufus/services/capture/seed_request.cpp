#include "vorlane/amazon_rufus/services/capture/seed_request.hpp"

#include <cmath>
#include <functional>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>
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
std::string tab_id_text(const nlohmann::json& value, const std::function<std::string()>& number_as_written) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) {
    if (auto text = number_as_written(); !text.empty()) return text;
  }
  return value.dump();
}

std::string tab_id_from_document(const std::string& request_body) {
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
  return tab_id_text(*chosen, [&] {
    NumberTextReader reader(key);
    return nlohmann::json::sax_parse(request_body, &reader) ? reader.text : std::string();
  });
}

namespace bj = boost::json;

// Walks a body for its top-level "tabId" and "tab_id" as Boost.JSON checks
// it, keeping no other string: the general reader's token buffer grows to a
// few times a long string, and a body may be many megabytes. What the two
// readers might judge apart (a container as the id, a number near the
// double's limit, a byte order mark) is left to the general reader.
class TabIdScan {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  struct Value {
    bool seen = false, is_string = false;
    std::string text;  // the string, or the scalar as written
  };
  Value camel, snake;
  bool object_at_top = false;
  bool unsure = false;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return open(true); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  bool on_array_begin(bj::error_code&) { return open(false); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return key_part(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key_part(s);
    if (depth_ == 1) target_ = key_ == "tabId" ? &camel : key_ == "tab_id" ? &snake : nullptr;
    if (target_ != nullptr) *target_ = Value{.seen = true, .is_string = false, .text = {}};
    key_.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (target_ != nullptr) target_->is_string = true;
    return scalar(s);
  }
  bool on_number_part(bj::string_view s, bj::error_code&) { return part(s); }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return scalar(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return scalar(s); }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    // The general reader refuses a whole body for a number beyond the double's range.
    if (!(std::fabs(d) < 1.7e308)) unsure = true;
    return scalar(s);
  }
  bool on_bool(bool b, bj::error_code&) { return scalar(b ? "true" : "false"); }
  bool on_null(bj::error_code&) { return scalar("null"); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool open(bool object) {
    if (depth_ == 0) object_at_top = object;
    if (target_ != nullptr) unsure = true;
    target_ = nullptr;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool key_part(bj::string_view s) {
    // Cut just beyond the longer name: a long key stays short and matches neither.
    if (depth_ == 1 && key_.size() <= 6) key_.append(s.data(), std::min<std::size_t>(s.size(), 7));
    return true;
  }
  bool part(bj::string_view s) {
    if (target_ != nullptr) target_->text.append(s.data(), s.size());
    return true;
  }
  bool scalar(bj::string_view s) {
    part(s);
    target_ = nullptr;
    return true;
  }

  std::string key_;
  Value* target_ = nullptr;
  int depth_ = 0;
};

// nullopt: the general reader decides.
std::optional<std::string> tab_id_by_scan(const std::string& request_body) {
  if (request_body.starts_with('\xEF')) return std::nullopt;
  // The general reader takes a NUL outside a string for the end of the text.
  const std::string_view text(request_body.data(), std::min(request_body.find('\0'), request_body.size()));
  bj::parse_options options;
  options.max_depth = static_cast<std::size_t>(-1);
  bj::basic_parser<TabIdScan> parser(options);
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  const auto& scan = parser.handler();
  if (ec || used != text.size() || scan.unsure) return std::nullopt;
  if (!scan.object_at_top) return std::string();
  // "tabId" unless absent or nothing; then "tab_id".
  for (const auto* value : {&scan.camel, &scan.snake}) {
    if (!value->seen) continue;
    const auto json = value->is_string ? nlohmann::json(value->text) : nlohmann::json::parse(value->text);
    if (!json_is_falsy(json)) return tab_id_text(json, [&] { return value->text; });
  }
  return std::string();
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
  if (auto scanned = tab_id_by_scan(request_body)) return std::move(*scanned);
  return tab_id_from_document(request_body);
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
