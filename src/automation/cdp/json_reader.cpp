#include "automation/cdp/json_reader.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/long_json_strings.hpp"

namespace automation::cdp {
namespace {

// Builds the document as nlohmann's own reader would, but takes each string
// from the reader by move instead of copying it, and a long one from its
// pieces (see LongJsonStrings): a body may be many megabytes. A refused key
// is left out with its value.
class DocumentBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  DocumentBuilder(nlohmann::json& root, const JsonReadOptions& options, const platform::LongJsonStrings* longs)
      : root_(root), options_(options), longs_(longs) {}

  bool null() override { return value(nullptr); }
  bool boolean(bool b) override { return value(b); }
  bool number_integer(number_integer_t n) override { return value(n); }
  bool number_unsigned(number_unsigned_t n) override { return value(n); }
  bool number_float(number_float_t n, const string_t& as_written) override {
    if (options_.on_float_text && !skipping())
      options_.on_float_text(static_cast<int>(open_.size()), keys_.empty() ? std::string() : keys_.back(), as_written);
    return value(n);
  }
  bool string(string_t& text) override { return take_long(text, skipping()) && value(std::move(text)); }
  bool binary(binary_t&) override { return value(nullptr); }  // JSON text has none
  bool start_object(std::size_t) override { return open(nlohmann::json::value_t::object); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(nlohmann::json::value_t::array); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    slot_ = nullptr;
    nlohmann::json* object = open_.back();
    if (!take_long(name, object == nullptr)) return false;
    if (object == nullptr || (options_.keep_key && !options_.keep_key(static_cast<int>(open_.size()), name))) return true;
    if (options_.on_float_text) keys_.back() = name;
    slot_ = &(*object->get_ptr<nlohmann::json::object_t*>())[std::move(name)];  // a repeated key: its last value
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Whether the next value is dropped: inside a refused value, or after a refused key.
  bool skipping() const {
    return !open_.empty() && (open_.back() == nullptr || (open_.back()->is_object() && slot_ == nullptr));
  }
  bool take_long(string_t& text, bool dropped) { return longs_ == nullptr || longs_->take(strings_, text, !dropped); }
  bool value(nlohmann::json&& v) {
    put(std::move(v));
    return true;
  }
  // Where a value goes; nullptr when it is dropped.
  nlohmann::json* put(nlohmann::json&& value) {
    if (open_.empty()) return &(root_ = std::move(value));
    nlohmann::json* into = open_.back();
    if (into == nullptr) return nullptr;
    if (into->is_array()) return &into->get_ptr<nlohmann::json::array_t*>()->emplace_back(std::move(value));
    return slot_ == nullptr ? nullptr : &(*std::exchange(slot_, nullptr) = std::move(value));
  }
  bool open(nlohmann::json::value_t type) {
    open_.push_back(put(nlohmann::json(type)));
    if (options_.on_float_text) keys_.emplace_back();
    return true;
  }
  bool close() {
    open_.pop_back();
    if (options_.on_float_text) keys_.pop_back();
    return true;
  }

  nlohmann::json& root_;
  const JsonReadOptions& options_;
  const platform::LongJsonStrings* longs_;
  std::vector<nlohmann::json*> open_;  // containers being filled, innermost last; nullptr for a dropped one
  std::vector<std::string> keys_;      // each open object's current key, for on_float_text only
  nlohmann::json* slot_ = nullptr;     // the member the next value fills
  std::size_t strings_ = 0;            // strings read so far, keys included
};

}  // namespace

std::optional<nlohmann::json> read_json(std::string_view text, const JsonReadOptions& options) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // A NUL ends the text (a page may send one after its JSON); inside a string it would be invalid anyway.
  text = text.substr(0, text.find('\0'));
  const auto longs = platform::LongJsonStrings::find(text);
  nlohmann::json document;
  DocumentBuilder builder(document, options, longs ? &*longs : nullptr);
  if (!nlohmann::json::sax_parse(longs ? std::string_view(longs->rest()) : text, &builder)) return std::nullopt;
  return document;
}

}  // namespace automation::cdp
