#include "platform/url.hpp"

#include <stdexcept>

namespace platform {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// What follows the user information.
std::string_view host_and_port(std::string_view netloc) {
  const auto at = netloc.rfind('@');
  return at == std::string_view::npos ? netloc : netloc.substr(at + 1);
}

void check_brackets(std::string_view netloc) {
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  // The network location is not echoed: it may hold a password.
  if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
}

}  // namespace

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  // Like the URL parsers of browsers: leading control characters and spaces are
  // not part of the URL, and tabs and line breaks are dropped wherever they
  // stand. Without that, " http://127.0.0.1:9333" would have no network
  // location, and its port would quietly become the default one.
  std::string cleaned;
  cleaned.reserve(url.size());
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  for (char c : url.substr(start))
    if (c != '\t' && c != '\r' && c != '\n') cleaned.push_back(c);
  std::string_view rest = cleaned;

  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
    bool valid = true;
    for (std::size_t i = 0; i < colon && valid; ++i) valid = is_scheme_char(rest[i]);
    if (valid) {
      parts.scheme = ascii_lowercase(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    parts.netloc = std::string(rest.substr(0, end));
    parts.has_netloc = true;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    parts.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    parts.has_query = true;
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);
  return parts;
}

std::string url_host(const UrlParts& parts) {
  check_brackets(parts.netloc);
  std::string_view hostinfo = host_and_port(parts.netloc);
  std::string_view host;
  if (const auto open = hostinfo.find('['); open != std::string_view::npos) {
    host = hostinfo.substr(open + 1);
    host = host.substr(0, host.find(']'));
  } else {
    host = hostinfo.substr(0, hostinfo.find(':'));
  }
  // ASCII lowercasing only: browsers hand out international hosts in their
  // ASCII (punycode) form, and other bytes stay as they are, so the host is
  // always a piece of the network location.
  return ascii_lowercase(host);
}

std::optional<int> url_port(const UrlParts& parts) {
  check_brackets(parts.netloc);
  std::string_view hostinfo = host_and_port(parts.netloc);
  std::string_view port;
  if (const auto open = hostinfo.find('['); open != std::string_view::npos) {
    std::string_view after = hostinfo.substr(open);
    const auto close = after.find(']');
    after = close == std::string_view::npos ? std::string_view{} : after.substr(close + 1);
    const auto colon = after.find(':');
    if (colon != std::string_view::npos) port = after.substr(colon + 1);
  } else if (const auto colon = hostinfo.find(':'); colon != std::string_view::npos) {
    port = hostinfo.substr(colon + 1);
  }
  if (port.empty()) return std::nullopt;

  // ASCII digits only: no sign, no blanks, no other digit scripts.
  int value = 0;
  for (char c : port) {
    if (!is_ascii_digit(c)) throw std::invalid_argument("Port could not be cast to integer value as '" + std::string(port) + "'");
    value = value * 10 + (c - '0');
    if (value > 65535) throw std::invalid_argument("Port out of range 0-65535: " + std::string(port));
  }
  return value;
}

std::string strip_userinfo(std::string_view netloc) { return std::string(host_and_port(netloc)); }

std::string without_userinfo(std::string_view url) {
  // The network location is found in the text as split_url finds it, so
  // everything else stays exactly as written.
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  if (url.substr(start, 2) != "//") {
    const auto colon = url.find(':', start);
    if (colon == std::string_view::npos || colon == start || !is_ascii_alpha(url[start])) return std::string(url);
    for (std::size_t i = start; i < colon; ++i)
      if (!is_scheme_char(url[i])) return std::string(url);
    start = colon + 1;
    if (url.substr(start, 2) != "//") return std::string(url);
  }
  start += 2;
  const auto end = url.find_first_of("/?#", start);
  const std::string_view netloc = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const auto at = netloc.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace platform
