#pragma once
// Guards of the watch-login flow against the marketplace's advertising system,
// and the page-closed test.

#include <exception>
#include <string>
#include <string_view>

#include "vorlane/amazon_rufus/services/capture/page_source.hpp"

namespace automation {
class BrowserContext;
class Page;
class Route;
}  // namespace automation

namespace vorlane::amazon_rufus::services::capture {

// The one advertising-system host both guards act on (defined in guards.cpp).
extern const char* const kAdvertisingHost;

// "https://" + kAdvertisingHost + "/**"
std::string advertising_route_pattern();

// Routes the advertising pattern to abort_watch_login_route; a context without
// route, or a failing registration, leaves the flow without the filter.
void install_watch_login_request_filters(automation::BrowserContext& context);
void abort_watch_login_route(automation::Route& route);
// Closes an external tab that shows an address on the advertising host.
void close_blocked_external_page(automation::Page& page, PageSource source);
bool is_blocked_watch_login_url(std::string_view url);
// The message, lowercased, holds "target page, context or browser has been
// closed", or both "page.wait_for_timeout" and "closed".
bool is_page_closed_error(const std::exception& error);

}  // namespace vorlane::amazon_rufus::services::capture
