#include "cli/countries.hpp"

#include <array>
#include <cctype>
#include <stdexcept>

#include "platform/text.hpp"
#include "platform/url.hpp"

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

bool is_unreserved(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x80 && std::isalnum(u)) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

const Marketplace* find_marketplace(std::string_view country) {
  const std::string code = platform::trim_whitespace(country);
  if (code.size() != 2) return nullptr;
  for (const auto& m : kMarketplaces) {
    if (std::toupper(static_cast<unsigned char>(code[0])) == m.code[0] &&
        std::toupper(static_cast<unsigned char>(code[1])) == m.code[1]) {
      return &m;
    }
  }
  return nullptr;
}

std::span<const Marketplace> all_marketplaces() { return kMarketplaces; }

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
  const std::string value = platform::trim_whitespace(asin);
  if (value.empty() || value.size() > 64 || value == "." || value == "..") return std::nullopt;
  for (char c : value) {
    if (!is_unreserved(c)) return std::nullopt;
  }
  return std::string(value);
}

std::string unknown_country_message(std::string_view country) {
  return "未知的国家/站点代码：" + std::string(country) + "；可用的代码：" + known_country_codes();
}

std::string invalid_asin_message(std::string_view asin) {
  return "无效的 ASIN：" + std::string(asin) + "；ASIN 只能由字母、数字和 - . _ ~ 组成（1 到 64 个字符），例如 B0ABC12345";
}

bool is_web_url(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ') return false;
  }
  const platform::UrlParts parts = platform::split_url(url);
  if ((parts.scheme != "http" && parts.scheme != "https") || !parts.has_netloc) return false;
  try {
    return !platform::url_host(parts).empty();
  } catch (const std::invalid_argument&) {
    return false;  // an unbalanced "[" or "]"
  }
}

}  // namespace vorlane::cli
