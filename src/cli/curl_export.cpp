#include "cli/curl_export.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base64.hpp"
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

namespace {

// What either form of the command sends: the URL, the header lines, the exact body.
struct CurlPieces {
  const std::string& url;
  std::vector<std::string> headers;
  const std::string& body;
  bool binary;  // the body is not UTF-8
};

[[noreturn]] void refuse_nul(const char* piece) {
  throw std::runtime_error(std::string("种子请求的") + piece +
                           "含有 NUL 字节，shell 参数无法携带，不能写成 curl 命令；请改用 --format json");
}

CurlPieces curl_pieces(const amazon_rufus::domain::SeedRequestRecord& record,
                       const nlohmann::ordered_json& storage_state, double now_seconds) {
  // Headers with one are left out below; the URL cannot be.
  if (record.request_url.find('\0') != std::string::npos) refuse_nul("网址");
  CurlPieces pieces{record.request_url, {}, amazon_rufus::domain::exact_body(record),
                    record.request_body_bytes.has_value()};
  for (const auto& [name, value] : record.request_headers) {
    if (is_dropped_header(name) || has_line_break_or_nul(value)) continue;
    // curl reads "Name:" with nothing after it as "remove this header"; "Name;" sends it empty.
    if (value.find_first_not_of(" \t") == std::string::npos) {
      pieces.headers.push_back(name + ";");
    } else {
      pieces.headers.push_back(name + ": " + value);
    }
  }
  const auto cookie = cookie_header_for(storage_state, record.request_url, now_seconds);
  if (!cookie.empty()) pieces.headers.push_back("Cookie: " + cookie);
  return pieces;
}

// Printable ASCII and tabs, on one line: what a PowerShell string written
// here keeps exactly, whatever encoding the console or a script file has.
bool is_plain_line(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

// PowerShell lines that make a new temporary file, named by `variable`,
// holding `lines` (as header lines, each ended by CR LF) or the one text
// `lines[0]` exactly: from quoted text where it is plain, else from its bytes
// in base64.
std::string powershell_file(const std::string& variable, const std::vector<std::string>& lines, bool as_lines) {
  std::string out = variable + " = [IO.Path]::GetTempFileName()\n";
  const bool plain = std::all_of(lines.begin(), lines.end(), [](const std::string& line) { return is_plain_line(line); }) &&
                     !(lines.size() == 1 && lines[0].empty());
  if (plain && as_lines) {
    out += "[IO.File]::WriteAllLines(" + variable + ", [string[]]@(";
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? ", " : "") + powershell_quote(lines[i]);
    return out + "))\n";
  }
  if (plain) return out + "[IO.File]::WriteAllText(" + variable + ", " + powershell_quote(lines[0]) + ")\n";
  std::string bytes;
  for (const auto& line : lines) bytes += as_lines ? line + "\r\n" : line;
  return out + "[IO.File]::WriteAllBytes(" + variable + ", [Convert]::FromBase64String(" +
         powershell_quote(platform::encode_base64(bytes)) + "))\n";
}

}  // namespace

std::string curl_command(const amazon_rufus::domain::SeedRequestRecord& record, const nlohmann::ordered_json& storage_state,
                         double now_seconds) {
  const CurlPieces pieces = curl_pieces(record, storage_state, now_seconds);
  if (pieces.body.find('\0') != std::string::npos) refuse_nul("正文");
  // --globoff: a page's URL may hold "[", "]", "{" or "}", which curl would
  // otherwise expand as patterns of its own and send to other URLs, or refuse.
  // Bytes that are not UTF-8 come from printf's escapes on standard input: no
  // shell argument quoting of the POSIX shell can spell them out.
  std::string out = pieces.binary ? "printf " + shell_quote(printf_format(pieces.body)) + " | " : std::string();
  out += "curl --globoff --url " + shell_quote(pieces.url);
  for (const auto& line : pieces.headers) out += " \\\n  -H " + shell_quote(line);
  out += pieces.binary ? std::string(" \\\n  --data-binary @-") : " \\\n  --data-raw " + shell_quote(pieces.body);
  out += '\n';
  return out;
}

std::string powershell_quote(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("text with a NUL byte cannot be a PowerShell string");
  }
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\'') {
      out += '\'';
      continue;
    }
    // PowerShell ends a quoted string at U+2018..U+201B too (E2 80 98..9B): each doubled as well.
    const std::string_view rest = text.substr(i);
    if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' && rest[2] >= '\x98' && rest[2] <= '\x9B') {
      out.append(rest.substr(1, 2));
      out.append(rest.substr(0, 3));
      i += 2;
    }
  }
  out += '\'';
  return out;
}

bool passes_as_native_argument(std::string_view text) {
  return !text.empty() && is_plain_line(text) && text.find('"') == std::string_view::npos &&
         text.find('\t') == std::string_view::npos && text.back() != '\\';
}

std::string powershell_curl_command(const amazon_rufus::domain::SeedRequestRecord& record,
                                    const nlohmann::ordered_json& storage_state, double now_seconds) {
  const CurlPieces pieces = curl_pieces(record, storage_state, now_seconds);
  if (!passes_as_native_argument(pieces.url)) {
    throw std::runtime_error("种子请求的网址含有 PowerShell 无法原样交给 curl.exe 的字符，不能写成 curl 命令；请改用 --format json");
  }
  // Windows PowerShell 5.1 passes a native program's arguments without
  // escaping the double quotes in them, and curl.exe reads its command line in
  // the ANSI code page: what cannot pass so (a JSON body, a header with
  // quotes or other than ASCII) goes through files curl reads itself.
  // All headers go one way, so they keep their order.
  const bool all_inline = std::all_of(pieces.headers.begin(), pieces.headers.end(),
                                      [](const std::string& line) { return passes_as_native_argument(line); });
  const std::vector<std::string> no_headers;
  const std::vector<std::string>& inline_headers = all_inline ? pieces.headers : no_headers;
  const std::vector<std::string>& file_headers = all_inline ? no_headers : pieces.headers;
  std::string out = powershell_file("$vorlaneBody", {pieces.body}, false);
  if (!file_headers.empty()) out += powershell_file("$vorlaneHeaders", file_headers, true);
  out += "curl.exe --globoff --url " + powershell_quote(pieces.url);
  for (const auto& line : inline_headers) out += " `\n  -H " + powershell_quote(line);
  if (!file_headers.empty()) out += " `\n  -H \"@$vorlaneHeaders\"";
  out += " `\n  --data-binary \"@$vorlaneBody\"\n";
  out += file_headers.empty() ? "Remove-Item -LiteralPath $vorlaneBody\n"
                              : "Remove-Item -LiteralPath $vorlaneBody, $vorlaneHeaders\n";
  return out;
}

}  // namespace vorlane::cli
