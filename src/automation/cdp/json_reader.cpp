#include "automation/cdp/json_reader.hpp"

#include <cmath>
#include <limits>
#include <vector>

// Boost.JSON's parser (header-only, compiled here) walks the text and hands
// long strings over in parts; nlohmann holds the values.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <nlohmann/json.hpp>

namespace automation::cdp {
namespace {

namespace bj = boost::json;

// A string longer than this gets room for the rest of the text at once, so it
// is never copied while it grows (room not written costs no memory).
constexpr std::size_t kLongString = std::size_t{1} << 20;

class DocumentBuilder {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  DocumentBuilder(const JsonReadOptions& options, std::size_t text_size) : options_(options), text_size_(text_size) {}

  nlohmann::json document;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return open(nlohmann::json::object()); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  bool on_array_begin(bj::error_code&) { return open(nlohmann::json::array()); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    if (skip_depth_ == 0) {
      const int depth = static_cast<int>(open_.size());
      if (options_.keep_key && !options_.keep_key(depth, key_)) skip_depth_ = depth;
      else key_of_.back() = std::move(key_);
    }
    key_.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (skip_depth_ != 0) return true;
    if (text_.size() + s.size() > kLongString && text_.capacity() < text_size_) text_.reserve(text_size_);
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (skip_depth_ != 0) return scalar_skipped();
    if (text_.empty()) return put(std::string(s.data(), s.size()));
    on_string_part(s, 0, ec);
    std::string value = std::move(text_);
    text_ = std::string();
    return put(std::move(value));
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (skip_depth_ == 0 && options_.on_float_text) number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, bj::string_view, bj::error_code&) { return number(v); }
  bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code&) { return number(v); }
  bool on_double(double v, bj::string_view s, bj::error_code& ec) {
    if (!std::isfinite(v)) {
      ec = bj::error::exponent_overflow;  // the general rule: such a number is no JSON value here
      return false;
    }
    if (skip_depth_ == 0 && options_.on_float_text) {
      number_.append(s.data(), s.size());
      options_.on_float_text(static_cast<int>(open_.size()), key_of_.empty() ? std::string() : key_of_.back(), number_);
    }
    return number(v);
  }
  bool on_bool(bool b, bj::error_code&) { return skip_depth_ != 0 ? scalar_skipped() : put(b); }
  bool on_null(bj::error_code&) { return skip_depth_ != 0 ? scalar_skipped() : put(nullptr); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  template <typename T>
  bool number(T v) {
    number_.clear();
    return skip_depth_ != 0 ? scalar_skipped() : put(v);
  }
  // A skipped scalar ends the skip of the key it was the value of.
  bool scalar_skipped() {
    if (skipped_open_ == 0) skip_depth_ = 0;
    return true;
  }
  nlohmann::json* place(nlohmann::json&& value) {
    if (open_.empty()) {
      document = std::move(value);
      return &document;
    }
    nlohmann::json& into = *open_.back();
    if (into.is_array()) return &into.emplace_back(std::move(value));
    return &(into[key_of_.back()] = std::move(value));  // a repeated key: its last value
  }
  template <typename T>
  bool put(T&& value) {
    place(nlohmann::json(std::forward<T>(value)));
    return true;
  }
  bool open(nlohmann::json&& empty) {
    if (skip_depth_ != 0) {
      ++skipped_open_;
      return true;
    }
    open_.push_back(place(std::move(empty)));
    key_of_.emplace_back();
    return true;
  }
  bool close() {
    if (skipped_open_ != 0) {
      if (--skipped_open_ == 0) skip_depth_ = 0;
      return true;
    }
    open_.pop_back();
    key_of_.pop_back();
    return true;
  }

  const JsonReadOptions& options_;
  std::size_t text_size_;
  std::vector<nlohmann::json*> open_;  // the open containers, innermost last
  std::vector<std::string> key_of_;    // each open object's current key
  std::string key_, text_, number_;
  int skip_depth_ = 0;    // the depth of the refused key whose value is being skipped; 0: none
  int skipped_open_ = 0;  // containers open inside the skipped value
};

}  // namespace

std::optional<nlohmann::json> read_json(std::string_view text, const JsonReadOptions& options) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // A NUL ends the text (a page may send one after its JSON); inside a string it would be invalid anyway.
  text = text.substr(0, text.find('\0'));
  bj::parse_options parse;
  parse.max_depth = std::numeric_limits<std::size_t>::max();
  bj::basic_parser<DocumentBuilder> parser(parse, options, text.size());
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size()) return std::nullopt;
  return std::move(parser.handler().document);
}

}  // namespace automation::cdp
