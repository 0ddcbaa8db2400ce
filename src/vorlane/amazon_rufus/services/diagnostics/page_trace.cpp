#include "vorlane/amazon_rufus/services/diagnostics/page_trace.hpp"

#include <array>
#include <string>
#include <iostream>
#include <ostream>

#include "automation/automation.hpp"
#include "platform/env.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace vorlane::amazon_rufus::services::diagnostics {

namespace {

constexpr std::array<std::string_view, 4> kSwitchOnValues = {"1", "true", "yes", "on"};

// Keeps what comes before the first occurrence of `mark`.
std::string_view cut_at(std::string_view text, char mark) {
  const auto at = text.find(mark);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

}  // namespace

bool debug_pages_enabled(platform::Env& env) {
  const std::string value = platform::normalize(env.get_env(kDebugPagesVariable).value_or(""));
  for (const auto on : kSwitchOnValues) {
    if (value == on) return true;
  }
  return false;
}

std::string format_debug_page_event(std::string_view event, std::uint64_t page_id, std::string_view source,
                                    std::string_view url) {
  std::string line = "[rufus-debug-pages] event=";
  line += event;
  line += " page_id=";
  line += std::to_string(page_id);
  line += " source=";
  line += source;
  line += " url=";
  line += url;
  line += '\n';
  return line;
}

void print_debug_page_event(std::string_view event, automation::Page& page, std::string_view source) {
  print_debug_page_event(event, page, source, std::cout);
}

void print_debug_page_event(std::string_view event, automation::Page& page, std::string_view source,
                            std::ostream& out) {
  // Shortened before anything is written: an address that cannot be split
  // leaves no partial line behind.
  const std::string line = format_debug_page_event(event, page.id(), source, sanitize_debug_url(page.url()));
  // One write per line, flushed, so a person watching sees each event as it happens.
  out << line << std::flush;
}

std::string sanitize_debug_url(std::string_view url) {
  std::string trimmed = platform::trim_whitespace(url);
  // Tabs and line breaks inside an address are dropped before splitting, as URL
  // parsers do; a trace line stays one line whatever a page reports.
  std::erase_if(trimmed, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  if (trimmed.empty()) return "-";

  const platform::UrlParts parts = platform::split_url(trimmed);
  // The splitter refuses a network location with unbalanced brackets; that
  // refusal is reported by the host extraction and goes to the caller.
  if (parts.has_netloc) (void)platform::url_host(parts);

  if (!parts.scheme.empty() && !parts.netloc.empty()) {
    // Only scheme, host, port and path: query, fragment and user information
    // may hold tokens and never reach the output.
    std::string shortened = parts.scheme + "://" + platform::strip_userinfo(parts.netloc);
    shortened += parts.path.empty() ? std::string("/") : parts.path;
    return shortened;
  }

  const std::string_view kept = cut_at(cut_at(trimmed, '?'), '#');
  return kept.empty() ? std::string("-") : std::string(kept);
}

}  // namespace vorlane::amazon_rufus::services::diagnostics
