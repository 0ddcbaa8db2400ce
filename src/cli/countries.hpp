#pragma once
// The marketplaces a COUNTRY argument names, and the checks on what a user
// types that ends up in a marketplace URL.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::cli {

struct Marketplace {
  std::string_view code;    // upper case, as listed in messages
  std::string_view domain;  // e.g. "amazon.co.uk"
};

// Case-insensitive, surrounding white space ignored; nullptr for an unknown code.
const Marketplace* find_marketplace(std::string_view country);

// The table, in its order (UK and GB both name amazon.co.uk).
std::span<const Marketplace> all_marketplaces();

// Every accepted code, in table order ("US, CA, ...").
std::string known_country_codes();

// "https://www.<domain>/"
std::string marketplace_url(const Marketplace& marketplace);
// "https://www.<domain>/dp/<asin>"
std::string product_page_url(const Marketplace& marketplace, std::string_view asin);

// The ASIN trimmed when it can stand as one path segment without escaping:
// 1 to 64 of the URL's unreserved characters (letters, digits, "-", ".", "_",
// "~"), and not "." or "..". nullopt otherwise.
std::optional<std::string> normalize_asin(std::string_view asin);

// What is wrong with a COUNTRY or an ASIN, in the words the command line and
// the Python module both use.
std::string unknown_country_message(std::string_view country);
std::string invalid_asin_message(std::string_view asin);

// Whether the text is an absolute http:// or https:// URL with a host part.
bool is_web_url(std::string_view url);

}  // namespace vorlane::cli
