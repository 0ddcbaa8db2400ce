// platform/text's own Unicode tables against ICU (the library itself has no
// ICU): every code point, then random strings with the contexts that change a
// mapping and with ill-formed UTF-8.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "platform/text.hpp"
#include "platform/unicode_tables.hpp"

namespace {

// ICU's answers, computed as text.cpp computed them before it had tables.
namespace icu_ref {

bool is_space(UChar32 c) { return (c >= 0x1c && c <= 0x1f) || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

std::string utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString from(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_lower(std::string_view text) { return utf8(from(text).toLower(icu::Locale::getRoot())); }
std::string to_upper(std::string_view text) { return utf8(from(text).toUpper(icu::Locale::getRoot())); }

std::string trim_whitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < size) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, size, c);
    if (c < 0 || !is_space(c)) break;
    begin = next;
  }
  std::int32_t end = size;
  while (end > begin) {
    std::int32_t start = end;
    UChar32 c;
    U8_PREV(s, begin, start, c);
    if (c < 0 || !is_space(c)) break;
    end = start;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string peer_text(std::string_view text, std::size_t max_code_points) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  std::string out;
  auto hex_byte = [&](unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  };
  std::int32_t i = 0;
  for (std::size_t count = 0; i < size; ++count) {
    if (count == max_code_points) return out + "…";
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, size, c);
    if (c < 0) {
      for (std::int32_t j = start; j < i; ++j) hex_byte(s[j]);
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
  return out;
}

}  // namespace icu_ref

std::string utf8(UChar32 c) {
  icu::UnicodeString u(c);
  return icu_ref::utf8(u);
}

std::string hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : text) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
    out += ' ';
  }
  return out;
}

TEST(UnicodeTables, AreOfTheUnicodeVersionOfTheIcuTheyAreCheckedAgainst) {
  EXPECT_EQ(std::string(platform::unicode_tables::kUnicodeVersion).rfind(U_UNICODE_VERSION ".", 0), 0u)
      << "tables " << platform::unicode_tables::kUnicodeVersion << ", ICU " << U_UNICODE_VERSION;
}

// Every scalar value alone, and in each context Final_Sigma reads: what
// precedes a capital sigma, what follows it, and what lies between it and a
// cased letter.
TEST(UnicodeTables, MapEveryCodePointAsIcuDoes) {
  const std::string sigma = "\xce\xa3";
  int failures = 0;
  auto same = [&](const char* what, UChar32 c, const std::string& ours, const std::string& icu) {
    if (ours == icu || ++failures > 20) return;
    ADD_FAILURE() << what << " U+" << std::hex << c << ": " << hex(ours) << "instead of ICU's " << hex(icu);
  };
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    const std::string s = utf8(c);
    same("lower", c, platform::to_lower(s), icu_ref::to_lower(s));
    same("upper", c, platform::to_upper(s), icu_ref::to_upper(s));
    same("white space", c, platform::trim_whitespace(s), icu_ref::is_space(c) ? "" : s);
    for (const std::string& context : {"A" + s + sigma, s + sigma, "A" + sigma + s, "A" + sigma + s + "B"})
      same("lower in context", c, platform::to_lower(context), icu_ref::to_lower(context));
  }
  EXPECT_EQ(failures, 0);
}

// Code points of the kinds that make case mapping and trimming differ: cased
// letters with one- and many-code-point mappings, the sigmas, case-ignorable
// ones (some also cased), white space, and ill-formed bytes.
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "A", "a", "z", "\xce\xa3", "\xce\xa3", "\xcf\x82", "\xcf\x83", "\xc3\x9f", "\xc4\xb0", "\xc4\xb1", "I", "i",
      "\xcc\x87", "\xcc\x81", "\xcd\x85", "\xca\xb0", "\xc2\xad", "'", ".", ":", "\xe2\x80\x99", "\xf0\x9d\x85\xa5",
      "\xe1\xbe\x80", "\xe1\xbe\xbc", "\xef\xac\x80", "\xd5\x87", "\xe1\xba\x9e", "\xf0\x90\x90\x80", " ", "\t",
      "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8", "\x1c", "\x1f", "\xc2\x85", "\xe2\x80\x8b", "\xef\xbb\xbf",
      "\xff", "\x80", "\xc3", "\xe3\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\xe0\x80\x80",
      "\xf0\x8f\xbf\xbf", "\xf0\x9f\x98", std::string(1, '\0'), "\xce\x91", "\xe2\x84\xaa", "0", "-"};
  std::uniform_int_distribution<int> length(0, 12), choice(0, 3), piece(0, static_cast<int>(pieces.size()) - 1);
  std::uniform_int_distribution<UChar32> any(0, 0x10FFFF);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s;
  for (int n = length(rng); n > 0; --n) {
    switch (choice(rng)) {
      case 0: {
        UChar32 c = any(rng);
        s += U_IS_SURROGATE(c) ? "\xef\xbf\xbd" : utf8(c);
        break;
      }
      case 1:
        s += static_cast<char>(byte(rng));
        break;
      default:
        s += pieces[static_cast<std::size_t>(piece(rng))];
    }
  }
  return s;
}

TEST(UnicodeTables, MapRandomTextAsIcuDoes) {
  std::mt19937 rng(20261223);
  int failures = 0;
  auto same = [&](const char* what, const std::string& input, const std::string& ours, const std::string& icu) {
    if (ours == icu || ++failures > 20) return;
    ADD_FAILURE() << what << " of " << hex(input) << ": " << hex(ours) << "instead of ICU's " << hex(icu);
  };
  for (int n = 0; n < 20000; ++n) {
    const std::string s = random_text(rng);
    same("lower", s, platform::to_lower(s), icu_ref::to_lower(s));
    same("upper", s, platform::to_upper(s), icu_ref::to_upper(s));
    same("trim", s, platform::trim_whitespace(s), icu_ref::trim_whitespace(s));
    same("normalize", s, platform::normalize(s), icu_ref::to_lower(icu_ref::trim_whitespace(s)));
    // Where peer_text cuts shows how it splits ill-formed sequences.
    for (std::size_t cut = 0; cut <= 4; ++cut) same("peer_text", s, platform::peer_text(s, cut), icu_ref::peer_text(s, cut));
    same("escape_controls", s, platform::escape_controls(s), icu_ref::peer_text(s, s.size()));
    const std::string decoded = icu_ref::utf8(icu_ref::from(s));
    same("utf8_replacing_ill_formed", s, platform::utf8_replacing_ill_formed(s), decoded);
    same("is_utf8", s, platform::is_utf8(s) ? "yes" : "no", decoded == s ? "yes" : "no");
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
