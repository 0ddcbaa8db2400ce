#pragma once
// The URL glob of BrowserContext::route: "*" any run without "/", "**" any run,
// "?" one character, "{a,b}" one of the alternatives, "\" makes the next
// character literal. Matching is over the whole URL.

#include <string>
#include <string_view>
#include <vector>

namespace automation::cdp {

// Brace alternatives can multiply; a glob that would expand past this many
// plain patterns is rejected with std::invalid_argument.
inline constexpr std::size_t kMaxGlobAlternatives = 256;

// True when `url` matches `glob` as a whole. Runs in O(len(url) * len(glob)) per
// alternative, so no input can make it backtrack exponentially.
bool glob_matches(std::string_view glob, std::string_view url);

// The glob with every "{a,b}" expanded: plain globs of "*", "**", "?" and literals.
// Throws std::invalid_argument for an unbalanced brace or too many alternatives.
std::vector<std::string> expand_glob_braces(std::string_view glob);

// Fetch.enable urlPattern values that together cover at least every URL the
// glob matches (CDP's "*" also crosses "/", so the exact glob is checked again
// on each paused request).
std::vector<std::string> glob_to_url_patterns(std::string_view glob);

}  // namespace automation::cdp
