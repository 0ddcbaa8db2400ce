#pragma once
// Where a tab of a watch-login call came from, and what the trace says of it.
// The texts exist only where a trace line is written.

#include <string_view>

namespace vorlane::amazon_rufus::services::capture {

enum class PageSource {
  existing,  // open before the call: "existing"
  login,     // the login tab the service opened: "vorlane-login"
  product,   // the product tab the service opened: "vorlane-product"
  external,  // opened during the call by anyone else: "external"
};

// A page was registered, a service page finished its navigation, a registered page was closed.
enum class PageEvent {
  created,    // "created"
  navigated,  // "navigated"
  closed,     // "closed"
};

std::string_view label(PageSource source);
std::string_view label(PageEvent event);

}  // namespace vorlane::amazon_rufus::services::capture
