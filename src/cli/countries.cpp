#include "cli/countries.hpp"

#include <array>
#include <cctype>

namespace vorlane::cli {
namespace {

constexpr std::array<Marketplace, 23> kMarketplaces{{
    {"US", "amazon.com"},    {"CA", "amazon.ca"},     {"MX", "amazon.com.mx"}, {"BR", "amazon.com.br"},
    {"UK", "amazon.co.uk"},  {"GB", "amazon.co.uk"},  {"DE", "amazon.de"},     {"FR", "amazon.fr"},
    {"IT", "amazon.it"},     {"ES", "amazon.es"},     {"NL", "amazon.nl"},     {"SE", "amazon.se"},
    {"PL", "amazon.pl"},     {"BE", "amazon.com.be"}, {"IE", "amazon.ie"},     {"TR", "amazon.com.tr"},
    {"AE", "amazon.ae"},     {"SA", "amazon.sa"},     {"EG", "amazon.eg"},     {"IN", "amazon.in"},
    {"JP", "amazon.co.jp"},  {"AU", "amazon.com.au"}, {"SG", "amazon.sg"},
}};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_unreserved(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x80 && std::isalnum(u)) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

const Marketplace* find_marketplace(std::string_view country) {
  const auto code = trim(country);
  if (code.size() != 2) return nullptr;
  for (const auto& m : kMarketplaces) {
    if (std::toupper(static_cast<unsigned char>(code[0])) == m.code[0] &&
        std::toupper(static_cast<unsigned char>(code[1])) == m.code[1]) {
      return &m;
    }
  }
  return nullptr;
}

std::string known_country_codes() {
  std::string out;
  for (const auto& m : kMarketplaces) {
    if (!out.empty()) out += ", ";
    out += m.code;
  }
  return out;
}

std::string marketplace_url(const Marketplace& marketplace) {
  return "https://www." + std::string(marketplace.domain) + "/";
}

std::string product_page_url(const Marketplace& marketplace, std::string_view asin) {
  return "https://www." + std::string(marketplace.domain) + "/dp/" + std::string(asin);
}

std::optional<std::string> normalize_asin(std::string_view asin) {
  const auto value = trim(asin);
  if (value.empty() || value.size() > 64 || value == "." || value == "..") return std::nullopt;
  for (char c : value) {
    if (!is_unreserved(c)) return std::nullopt;
  }
  return std::string(value);
}

bool is_web_url(std::string_view url) {
  std::string_view rest;
  if (starts_with_nocase(url, "https://")) {
    rest = url.substr(8);
  } else if (starts_with_nocase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ') return false;
  }
  return true;
}

}  // namespace vorlane::cli
