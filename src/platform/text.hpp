#pragma once
// Text normalisation for comparisons: cookie names and domains, page text,
// environment switches, stored identifiers; and text made safe to show. UTF-8
// in and out.
//
// Invalid UTF-8 never fails: the case mappings replace each ill-formed
// sequence with U+FFFD; trimming stops at the first ill-formed byte, which it
// does not count as white space.

#include <cstddef>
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

// The text with every control character (U+0000..U+001F, U+007F..U+009F)
// written as an escape ("\r", "\n", "\t", else "\x1b" or "\u0085") and every
// byte of an ill-formed sequence as "\xNN", so that a terminal shows it and
// obeys none of it. Backslashes stay as they are: escaping twice changes nothing.
std::string escape_controls(std::string_view text);

// Whether the bytes are well-formed UTF-8 throughout.
bool is_utf8(std::string_view bytes);

// The bytes read as UTF-8: each ill-formed sequence becomes one U+FFFD, as
// browsers decode (its maximal well-formed prefix counts once).
std::string utf8_replacing_ill_formed(std::string_view bytes);

// Text from a peer (a browser, a server, a page) as a message shows it:
// escape_controls, and cut after `max_code_points` code points of the input,
// ending with "…".
inline constexpr std::size_t kPeerTextMax = 200;
std::string peer_text(std::string_view text, std::size_t max_code_points = kPeerTextMax);

// Terminal columns of UTF-8 text: East Asian wide characters take two.
std::size_t display_width(std::string_view text);

}  // namespace platform
