#pragma once
// Opt-in trace of page events on standard output.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace automation {
class Page;
}

namespace vorlane::amazon_rufus::services::diagnostics {

inline constexpr const char* kDebugPagesVariable = "VORLANE_RUFUS_DEBUG_PAGES";

// The switch, read anew each call: trimmed, lowercased value is 1, true, yes or on.
bool debug_pages_enabled(platform::Env& env = platform::system_env());

// "[rufus-debug-pages] event=E page_id=N source=S url=U\n"
std::string format_debug_page_event(std::string_view event, std::uint64_t page_id, std::string_view source,
                                    std::string_view url);
// Writes one line for the page unconditionally (std::cout unless `out` is given).
void print_debug_page_event(std::string_view event, automation::Page& page, std::string_view source);
void print_debug_page_event(std::string_view event, automation::Page& page, std::string_view source,
                            std::ostream& out);

// The address without query, fragment or user information; "-" when empty.
// Throws std::invalid_argument for unbalanced brackets in the network location.
std::string sanitize_debug_url(std::string_view url);

}  // namespace vorlane::amazon_rufus::services::diagnostics
