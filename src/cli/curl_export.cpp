#include "cli/curl_export.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text.hpp"
#include "platform/url.hpp"

namespace vorlane::cli {
namespace {

std::string text_field(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return false;
  if (std::isalnum(u)) return true;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(c) != std::string_view::npos;
}

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool domain_matches(std::string_view host, std::string cookie_domain) {
  cookie_domain = platform::to_lower(cookie_domain);
  if (cookie_domain.empty()) return false;
  if (cookie_domain.front() == '.') {
    const std::string_view bare = std::string_view(cookie_domain).substr(1);
    if (bare.empty()) return false;
    if (host == bare) return true;
    return host.size() > cookie_domain.size() && host.ends_with(cookie_domain);
  }
  return host == cookie_domain;
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (cookie_path.empty()) cookie_path = "/";
  if (!request_path.starts_with(cookie_path)) return false;
  if (request_path.size() == cookie_path.size()) return true;
  return cookie_path.back() == '/' || request_path[cookie_path.size()] == '/';
}

}  // namespace

std::string shell_quote(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("text with a NUL byte cannot be a shell argument");
  }
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string printf_format(std::string_view bytes) {
  static constexpr char kOctal[] = "01234567";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '%') {
      out += c;
      out += c;
    } else if (u < 0x20 || u >= 0x7F) {
      // Three digits always, so a digit after it is never read as part of it.
      out += '\\';
      out += kOctal[u >> 6];
      out += kOctal[(u >> 3) & 7];
      out += kOctal[u & 7];
    } else {
      out += c;
    }
  }
  return out;
}

bool cookie_applies(const nlohmann::ordered_json& cookie, std::string_view url, double now_seconds) {
  if (!cookie.is_object()) return false;
  const auto parts = platform::split_url(url);
  if (parts.scheme != "http" && parts.scheme != "https") return false;
  std::string host;
  try {
    host = platform::url_host(parts);
  } catch (const std::invalid_argument&) {
    return false;
  }
  if (host.empty()) return false;
  if (!domain_matches(host, text_field(cookie, "domain"))) return false;
  const std::string path = parts.path.empty() ? "/" : parts.path;
  if (!path_matches(path, text_field(cookie, "path"))) return false;
  const auto secure = cookie.find("secure");
  if (secure != cookie.end() && secure->is_boolean() && secure->get<bool>() && parts.scheme != "https") {
    return false;
  }
  const auto expires = cookie.find("expires");
  if (expires != cookie.end() && expires->is_number()) {
    const double at = expires->get<double>();
    if (at >= 0 && at <= now_seconds) return false;
  }
  return true;
}

std::string cookie_header_for(const nlohmann::ordered_json& storage_state, std::string_view url, double now_seconds) {
  if (!storage_state.is_object()) return {};
  const auto cookies = storage_state.find("cookies");
  if (cookies == storage_state.end() || !cookies->is_array()) return {};
  struct Pair {
    std::size_t path_length;
    std::string text;
  };
  std::vector<Pair> pairs;
  for (const auto& cookie : *cookies) {
    if (!cookie_applies(cookie, url, now_seconds)) continue;
    const auto name = text_field(cookie, "name");
    const auto value = text_field(cookie, "value");
    // A browser never stores these; one that did would end the header early.
    if (has_line_break_or_nul(name) || has_line_break_or_nul(value) || name.find_first_of(";=") != std::string::npos) {
      continue;
    }
    if (name.empty() && value.empty()) continue;
    pairs.push_back({text_field(cookie, "path").size(), name + "=" + value});
  }
  // Longer paths first, as browsers send them; ties keep the state's order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.path_length > b.path_length; });
  std::string header;
  for (const auto& pair : pairs) {
    if (!header.empty()) header += "; ";
    header += pair.text;
  }
  return header;
}

bool is_dropped_header(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) return true;
  static constexpr std::array<std::string_view, 11> kDropped{
      "host",    "content-length", "connection", "keep-alive", "proxy-connection", "transfer-encoding",
      "te",      "trailer",        "upgrade",    "cookie",     "accept-encoding",
  };
  const auto key = platform::to_lower(name);
  return std::find(kDropped.begin(), kDropped.end(), key) != kDropped.end();
}

std::string curl_command(const amazon_rufus::domain::SeedRequestRecord& record, const nlohmann::ordered_json& storage_state,
                         double now_seconds) {
  // Headers with one are left out below; the URL and the body cannot be.
  const std::string& body = amazon_rufus::domain::exact_body(record);
  for (const auto& [piece, text] : {std::pair<const char*, const std::string&>{"网址", record.request_url},
                                    std::pair<const char*, const std::string&>{"正文", body}}) {
    if (text.find('\0') != std::string::npos) {
      throw std::runtime_error(std::string("种子请求的") + piece +
                               "含有 NUL 字节，shell 参数无法携带，不能写成 curl 命令；请改用 --format json");
    }
  }
  // --globoff: a page's URL may hold "[", "]", "{" or "}", which curl would
  // otherwise expand as patterns of its own and send to other URLs, or refuse.
  // Bytes that are not UTF-8 come from printf's escapes on standard input: no
  // shell argument quoting of the POSIX shell can spell them out.
  const bool binary = record.request_body_bytes.has_value();
  std::string out = binary ? "printf " + shell_quote(printf_format(body)) + " | " : std::string();
  out += "curl --globoff --url " + shell_quote(record.request_url);
  const auto add_header = [&out](const std::string& line) { out += " \\\n  -H " + shell_quote(line); };
  for (const auto& [name, value] : record.request_headers) {
    if (is_dropped_header(name) || has_line_break_or_nul(value)) continue;
    // curl reads "Name:" with nothing after it as "remove this header"; "Name;" sends it empty.
    if (value.find_first_not_of(" \t") == std::string::npos) {
      add_header(name + ";");
    } else {
      add_header(name + ": " + value);
    }
  }
  const auto cookie = cookie_header_for(storage_state, record.request_url, now_seconds);
  if (!cookie.empty()) add_header("Cookie: " + cookie);
  out += binary ? std::string(" \\\n  --data-binary @-") : " \\\n  --data-raw " + shell_quote(body);
  out += '\n';
  return out;
}

}  // namespace vorlane::cli
