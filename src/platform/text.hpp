#pragma once
// Text normalisation for comparisons: cookie names and domains, page text,
// environment switches, stored identifiers. UTF-8 in and out.
//
// Invalid UTF-8 never fails: the case mappings replace each ill-formed
// sequence with U+FFFD; trimming stops at the first ill-formed byte, which it
// does not count as white space.

#include <string>
#include <string_view>

namespace platform {

// Removes white space from both ends: every code point with the Unicode
// White_Space property, plus U+001C..U+001F (the separators that Python's
// str.strip() removes too). White space inside the text stays.
std::string trim_whitespace(std::string_view text);

// Full Unicode case mappings (root locale): "IDENTIFÍCATE" -> "identifícate",
// "ß" -> "SS" upper-cased, "İ" -> "i̇" lowercased.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// to_lower(trim_whitespace(text)).
std::string normalize(std::string_view text);

}  // namespace platform
