#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A URL split after the generic syntax (RFC 3986, section 3), without any
// decoding or normalisation beyond the lowercased scheme.
struct UrlParts {
  std::string scheme;      // lowercased; empty when the text has no valid scheme
  std::string netloc;      // what follows "//" up to the next "/", "?" or "#"
  bool has_netloc = false; // true when "//" was present (netloc may still be empty)
  std::string path;
  std::string query;       // after the first "?", without it
  bool has_query = false;
  std::string fragment;    // after the first "#", without it
  bool has_fragment = false;
};

// Never fails: any text splits. Leading control characters and spaces are
// skipped and tabs, CR and LF removed first, as browsers do. A scheme is the text before the first ":" when it
// is non-empty, starts with a letter and holds only letters, digits, "+", "-", ".".
UrlParts split_url(std::string_view url);

// The host of a network location, ASCII letters lowercased: user information (up to the last
// "@") dropped, the inside of a bracketed IPv6 literal, else the text before
// the first ":". Throws std::invalid_argument when the network location holds
// "[" without "]" or "]" without "[".
std::string url_host(const UrlParts& parts);

// The port of a network location: after the last "@", the text after the first
// ":" that follows the first "]" when a "[" is present, else after the first ":".
// nullopt for no port text. Throws std::invalid_argument for a port that is not a
// decimal whole number from 0 to 65535, and for unbalanced brackets.
std::optional<int> url_port(const UrlParts& parts);

// Network location without its user information.
std::string strip_userinfo(std::string_view netloc);

// The URL as written, with the user information of its network location cut
// out: how a URL that may hold a password is shown.
std::string without_userinfo(std::string_view url);

}  // namespace platform
