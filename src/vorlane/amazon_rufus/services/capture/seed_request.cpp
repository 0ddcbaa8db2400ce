#include "vorlane/amazon_rufus/services/capture/seed_request.hpp"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/long_json_strings.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"
#include "vorlane/amazon_rufus/services/json_values.hpp"

namespace vorlane::amazon_rufus::services::capture {
namespace {

constexpr std::string_view kUrlTabIdMarker = "tabId=";

// Keeps, in one pass over a body, the last value of each of the top-level
// keys "tabId" and "tab_id" (a repeated key means its last value) and
// nothing else, so a long string elsewhere in a body of many megabytes is
// never copied into a document. A number keeps its text as written: beyond
// 64 bits the parser holds only a double.
class TabIdReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  struct Value {
    bool seen = false;
    nlohmann::json value;
    std::string as_written;  // a number's text, for one read as a double
  };
  explicit TabIdReader(const platform::LongJsonStrings* longs) : longs_(longs) {}

  Value camel, snake;
  bool object_at_top = false;

  bool null() override { return put(nullptr); }
  bool boolean(bool b) override { return put(b); }
  bool number_integer(number_integer_t n) override { return put(n); }
  bool number_unsigned(number_unsigned_t n) override { return put(n); }
  bool number_float(number_float_t n, const string_t& source) override {
    if (target_ != nullptr && building_.empty()) target_->as_written = source;
    return put(n);
  }
  bool string(string_t& text) override {
    if (!take_long(text, !building_.empty() || (target_ != nullptr && depth_ == 1))) return false;
    return put(std::move(text));
  }
  bool binary(binary_t&) override { return put(nullptr); }  // JSON text has none
  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    // A long key is never one of the ids.
    if (!take_long(name, !building_.empty())) return false;
    if (!building_.empty()) {
      key_ = std::move(name);
    } else if (depth_ == 1) {
      target_ = name == "tabId" ? &camel : name == "tab_id" ? &snake : nullptr;
      if (target_ != nullptr) *target_ = Value{.seen = true, .value = nullptr, .as_written = {}};
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool take_long(string_t& text, bool kept) { return longs_ == nullptr || longs_->take(strings_, text, kept); }
  // A value inside the id being kept, or the id itself; any other is dropped.
  nlohmann::json* keep(nlohmann::json&& value) {
    nlohmann::json* placed = nullptr;
    if (!building_.empty()) {
      nlohmann::json& into = *building_.back();
      placed = into.is_array() ? &into.emplace_back(std::move(value)) : &(into[key_] = std::move(value));
    } else if (target_ != nullptr && depth_ == 1) {
      placed = &(target_->value = std::move(value));
    }
    return placed;
  }
  bool put(nlohmann::json value) {
    keep(std::move(value));
    return true;
  }
  bool open(nlohmann::json&& empty) {
    if (depth_ == 0) object_at_top = empty.is_object();
    if (nlohmann::json* placed = keep(std::move(empty))) building_.push_back(placed);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (!building_.empty()) building_.pop_back();
    if (depth_ == 1 && building_.empty()) target_ = nullptr;
    return true;
  }

  const platform::LongJsonStrings* longs_;
  std::size_t strings_ = 0;  // strings read so far, keys included
  Value* target_ = nullptr;
  std::vector<nlohmann::json*> building_;  // the kept id's open containers, innermost last
  std::string key_;
  int depth_ = 0;
};

// Strings as they are, integers as decimal digits, other numbers (fractions,
// integers beyond 64 bits) as written in the body. Everything else (true, a
// non-empty array or object) as its compact JSON text, so the id stays recognisable.
std::string tab_id_text(const TabIdReader::Value& id) {
  const nlohmann::json& value = id.value;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float() && !id.as_written.empty()) return id.as_written;
  return value.dump();
}

std::string tab_id_from_body(const std::string& request_body) {
  const auto longs = platform::LongJsonStrings::find(request_body);
  TabIdReader reader(longs ? &*longs : nullptr);
  // Invalid JSON has no keys, nor has a valid body that is no object.
  if (!nlohmann::json::sax_parse(longs ? longs->rest() : request_body, &reader) || !reader.object_at_top) return {};
  // "tabId" unless absent or nothing; then "tab_id".
  for (const auto* id : {&reader.camel, &reader.snake})
    if (id->seen && !json_is_falsy(id->value)) return tab_id_text(*id);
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
