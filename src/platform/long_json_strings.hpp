#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The JSON reader keeps two growing copies of each string it reads (its text
// and its value), which for one of many megabytes is several times the
// string. This sets each long string literal of a text aside: the reader
// reads `rest()`, where each is "", and its value is decoded in pieces by the
// same reader, without those copies. Strings are counted in the order the
// reader meets them, keys included.
class LongJsonStrings {
 public:
  // Literals with more bytes than this between their quotes are set aside.
  static constexpr std::size_t kLongerThan = 64 * 1024;

  // Nullopt when the text has no long literal (then read it as it is). The
  // result refers to the text, which must outlive it.
  // A literal left unclosed makes the rest unreadable, as the text is.
  static std::optional<LongJsonStrings> find(std::string_view text);

  const std::string& rest() const { return rest_; }
  // Whether the `index`th string is one set aside.
  bool is_long(std::size_t index) const;
  // Its value; nullopt when it is no valid JSON string. With `keep` false it
  // is only checked, and "" stands for it.
  std::optional<std::string> value(std::size_t index, bool keep = true) const;
  // For a reader of rest(): counts the string it met in `met`, and when that
  // is one set aside puts its value in `text` (see value()). False when it
  // is no valid string.
  bool take(std::size_t& met, std::string& text, bool keep) const;

 private:
  struct Literal {
    std::size_t index;  // among the text's strings
    std::string_view content;  // between the quotes, as written
  };
  const Literal* literal(std::size_t index) const;

  std::string rest_;
  std::vector<Literal> long_;
};

}  // namespace platform
