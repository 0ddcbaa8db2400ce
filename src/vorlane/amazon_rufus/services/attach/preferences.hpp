#pragma once
// The JSON walk of the DevTools auto-open edit, apart so tests and fuzzers reach it.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlane::amazon_rufus::services::attach {

// Text that is not valid UTF-8: where its first bad byte is, and which it is.
class InvalidUtf8Error : public std::invalid_argument {
 public:
  InvalidUtf8Error(const std::string& what, std::size_t offset, unsigned char byte)
      : std::invalid_argument(what), offset_(offset), byte_(byte) {}
  std::size_t offset() const { return offset_; }
  unsigned char byte() const { return byte_; }

 private:
  std::size_t offset_;
  unsigned char byte_;
};

// Lowercase, then keep only "a"-"z" and "0"-"9".
std::string normalize_preference_key(std::string_view key);
// Switches every DevTools auto-open key off, in place; true when anything changed.
bool disable_auto_open_devtools_values(nlohmann::ordered_json& value);
// The whole text edit of one file's content: nullopt when the file must stay as
// it is (not JSON, not an object, nothing to switch off); else the compact JSON.
// Throws InvalidUtf8Error for text that is not valid UTF-8.
std::optional<std::string> rewrite_preferences_text(std::string_view text);

}  // namespace vorlane::amazon_rufus::services::attach
