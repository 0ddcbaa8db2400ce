#include "platform/text.hpp"

#include <algorithm>
#include <cstdint>

// Written at build time by cmake/unicode-tables from Debian's unicode-data.
#include "platform/unicode_tables.hpp"

namespace platform {
namespace {

namespace ucd = unicode_tables;

// Stands for an ill-formed sequence (beyond the tables, so of no property);
// U+FFFD replaces it in mapped text.
constexpr char32_t kIllFormed = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const ucd::Record& record(char32_t c) {
  if (c >= ucd::kLimit) return ucd::kRecords[0];
  constexpr char32_t kMidMask = (1u << ucd::kMidShift) - 1;
  constexpr char32_t kLeafMask = (1u << ucd::kLeafShift) - 1;
  const std::size_t mid = (std::size_t{ucd::kTop[c >> (ucd::kLeafShift + ucd::kMidShift)]} << ucd::kMidShift) |
                          ((c >> ucd::kLeafShift) & kMidMask);
  const std::size_t leaf = (std::size_t{ucd::kMid[mid]} << ucd::kLeafShift) | (c & kLeafMask);
  return ucd::kRecords[ucd::kLeaf[leaf]];
}

bool is_space(char32_t c) {
  return (c >= 0x1c && c <= 0x1f) || (record(c).flags & ucd::kWhiteSpace);
}

// The code point starting at `i`, moving `i` past it. An ill-formed sequence
// gives kIllFormed and `i` moves past its maximal well-formed prefix (at least
// one byte), so that each such sequence counts once, as ICU and the W3C
// encoding standard count them.
char32_t decode_at(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i++);
  if (lead < 0x80) return lead;
  int trail;
  char32_t c;
  unsigned char low = 0x80, high = 0xBF;  // range of the first trail byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return kIllFormed;
  }
  for (; trail > 0; --trail) {
    if (i == text.size() || byte(i) < low || byte(i) > high) return kIllFormed;
    c = (c << 6) | (byte(i++) & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return c;
}

// The code point ending just before `end` (no earlier than `begin`), with its
// start in `start`; kIllFormed when the bytes there end no well-formed sequence.
char32_t decode_before(std::string_view text, std::size_t begin, std::size_t end, std::size_t& start) {
  for (std::size_t length = 1; length <= 4 && length <= end - begin; ++length) {
    std::size_t i = end - length;
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (length < 4 && b >= 0x80 && b <= 0xBF) continue;  // a trail byte: look further back
    start = i;
    const char32_t c = decode_at(text, i);
    return i == end ? c : kIllFormed;
  }
  return kIllFormed;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_mapping(std::string& out, char32_t c, std::int32_t mapping, bool sequence) {
  if (!sequence) {
    append_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(c) + mapping));
    return;
  }
  const char32_t* at = ucd::kSequences + mapping;
  for (char32_t k = 1; k <= at[0]; ++k) append_utf8(out, at[k]);
}

// Final_Sigma's context, as ICU reads it: case-ignorable code points are
// skipped (even the few that are cased too), and the first other one decides.
enum class Casing { kCased, kIgnorable, kNeither };

Casing casing(char32_t c) {
  const std::uint8_t flags = record(c).flags;
  if (flags & ucd::kCaseIgnorable) return Casing::kIgnorable;
  return (flags & ucd::kCased) ? Casing::kCased : Casing::kNeither;
}

// After `c`, whether the text so far ends in a cased letter (and what follows
// can be ignored).
void note_casing(bool& after_cased, char32_t c) {
  const Casing kind = casing(c);
  if (kind != Casing::kIgnorable) after_cased = kind == Casing::kCased;
}

bool followed_by_cased(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const Casing kind = casing(decode_at(text, i));
    if (kind != Casing::kIgnorable) return kind == Casing::kCased;
  }
  return false;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Full case mapping of the root locale; ill-formed sequences become U+FFFD.
template <bool kLower>
std::string map_case(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    out.resize(text.size());
    std::transform(text.begin(), text.end(), out.begin(), kLower ? ascii_lower : ascii_upper);
    return out;
  }
  out.reserve(text.size() + text.size() / 8);
  bool after_cased = false;  // Final_Sigma's "preceded by a cased letter"
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // most of any page's text: a run at a time
      std::size_t end = i + 1;
      while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
      const std::size_t at = out.size();
      out.append(text, i, end - i);
      std::transform(out.begin() + at, out.end(), out.begin() + at, kLower ? ascii_lower : ascii_upper);
      if constexpr (kLower) {
        // Only the run's last code point that is not case-ignorable counts.
        for (std::size_t k = end; k > i; --k) {
          const Casing kind = casing(static_cast<unsigned char>(text[k - 1]));
          if (kind != Casing::kIgnorable) {
            after_cased = kind == Casing::kCased;
            break;
          }
        }
      }
      i = end;
      continue;
    }
    const char32_t c = decode_at(text, i);
    if (c == kIllFormed) {
      append_utf8(out, kReplacement);
      after_cased = false;  // U+FFFD is neither cased nor case-ignorable
      continue;
    }
    const ucd::Record& r = record(c);
    if constexpr (kLower) {
      if (c == 0x3A3 && after_cased && !followed_by_cased(text, i)) {
        append_utf8(out, 0x3C2);  // ς
      } else {
        append_mapping(out, c, r.lower, r.flags & ucd::kLowerSequence);
      }
      note_casing(after_cased, c);
    } else {
      append_mapping(out, c, r.upper, r.flags & ucd::kUpperSequence);
    }
  }
  return out;
}

}  // namespace

std::string trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_space(decode_at(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end;
    if (!is_space(decode_before(text, begin, end, start))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string to_lower(std::string_view text) { return map_case<true>(text); }

std::string to_upper(std::string_view text) { return map_case<false>(text); }

std::string normalize(std::string_view text) { return to_lower(trim_whitespace(text)); }

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
    } else if (decode_at(bytes, i) == kIllFormed) {
      return false;
    }
  }
  return true;
}

std::string utf8_replacing_ill_formed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    const char32_t c = decode_at(bytes, i);
    if (c == kIllFormed) append_utf8(out, kReplacement);
    else out.append(bytes.substr(start, i - start));
  }
  return out;
}

std::string escape_controls(std::string_view text) { return peer_text(text, text.size()); }

std::string peer_text(std::string_view text, std::size_t max_code_points) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), max_code_points) + 8);
  auto hex_byte = [&](unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  };
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size(); ++count) {
    if (count == max_code_points) {
      out += "…";
      return out;
    }
    const std::size_t start = i;
    const char32_t c = decode_at(text, i);
    if (c == kIllFormed) {
      for (std::size_t j = start; j < i; ++j) hex_byte(static_cast<unsigned char>(text[j]));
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
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                      (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                      (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                      (code >= 0xFFE0 && code <= 0xFFE6) || code >= 0x20000;
    width += wide ? 2 : 1;
    i += length;
  }
  return width;
}

}  // namespace platform
