#include "platform/text.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace platform {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_space(UChar32 c) {
  return (c >= 0x1c && c <= 0x1f) || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// The code point starting at `i`, or a negative value for an ill-formed sequence.
UChar32 decode_at(std::string_view text, std::int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
  return c;
}

// Start of the code point ending just before `end`, or -1 when that is ill-formed.
std::int32_t start_of_last(std::string_view text, std::int32_t begin, std::int32_t end, UChar32& c) {
  std::int32_t i = end;
  U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), begin, i, c);
  return c < 0 ? -1 : i;
}

template <typename Map>
std::string map_case(std::string_view text, char (*ascii)(char), Map map) {
  if (is_ascii(text)) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii);
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  map(u);
  std::string out;
  u.toUTF8String(out);
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string trim_whitespace(std::string_view text) {
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < size) {
    std::int32_t next = begin;
    const UChar32 c = decode_at(text, next);
    if (c < 0 || !is_space(c)) break;
    begin = next;
  }
  std::int32_t end = size;
  while (end > begin) {
    UChar32 c;
    const std::int32_t start = start_of_last(text, begin, end, c);
    if (start < 0 || !is_space(c)) break;
    end = start;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string to_lower(std::string_view text) {
  return map_case(text, ascii_lower, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string to_upper(std::string_view text) {
  return map_case(text, ascii_upper, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string normalize(std::string_view text) { return to_lower(trim_whitespace(text)); }

std::string escape_controls(std::string_view text) { return peer_text(text, text.size()); }

std::string peer_text(std::string_view text, std::size_t max_code_points) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto size = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::string out;
  out.reserve(std::min(text.size(), max_code_points) + 8);
  auto hex_byte = [&](unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  };
  std::int32_t i = 0;
  for (std::size_t count = 0; i < size; ++count) {
    if (count == max_code_points) {
      out += "…";
      return out;
    }
    const std::int32_t start = i;
    const UChar32 c = decode_at(text, i);
    if (c < 0) {
      for (std::int32_t j = start; j < i; ++j) hex_byte(static_cast<unsigned char>(text[static_cast<std::size_t>(j)]));
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      hex_byte(static_cast<unsigned char>(c));
    } else if (c >= 0x80 && c <= 0x9F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (static_cast<std::size_t>(i) < text.size()) out += "…";
  return out;
}

}  // namespace platform
