#pragma once
// The JSON walk of the DevTools auto-open edit, apart so tests and fuzzers reach it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// The preference files the launch edits: Default/Preferences and every
// "Profile */Preferences" that exists, none that a link leads out of the profile.
std::vector<std::filesystem::path> preference_files(const std::filesystem::path& profile_dir);

// One preference file as found, read and nothing else.
struct PreferenceFileCheck {
  enum class State { valid, unreadable, not_utf8, not_json };
  std::filesystem::path path;
  State state = State::valid;
  std::string detail;                     // not_utf8: "（偏移 n 处的字节 0x..）"
  std::vector<std::string> auto_open_on;  // valid: the DevTools auto-open keys not switched off, as written
};
PreferenceFileCheck check_preference_file(const std::filesystem::path& preference_file);

}  // namespace vorlane::amazon_rufus::services::attach
