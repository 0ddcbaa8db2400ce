#include "support/marketplace_pages.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "support/marketplace_server.hpp"

namespace vorlane_test {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JavaScript string literal that is also safe inside <script>.
std::string js_string(const std::string& text) {
  std::string json = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (char c : json) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

bool flag(const std::string& target, const std::string& name) {
  auto v = query_value(target, name);
  return v && *v == "1";
}

int int_param(const std::string& target, const std::string& name, int fallback) {
  auto v = query_value(target, name);
  if (!v || v->empty()) return fallback;
  try {
    return std::max(0, std::stoi(*v));
  } catch (const std::exception&) {
    return fallback;
  }
}

std::string host_without_port(const std::string& host_header) {
  if (!host_header.empty() && host_header.front() == '[') {
    auto end = host_header.find(']');
    return host_header.substr(0, end == std::string::npos ? host_header.size() : end + 1);
  }
  return host_header.substr(0, host_header.find(':'));
}

Response html(std::string body) {
  Response r;
  r.body = std::move(body);
  return r;
}

Response text(std::string body, std::string type = "text/plain; charset=utf-8") {
  Response r;
  r.content_type = std::move(type);
  r.body = std::move(body);
  return r;
}

std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
         "</title></head>\n<body>\n" + body + "\n</body></html>\n";
}

// The account navigation element: the signed-in wording follows the login cookie.
std::string nav_tools(const ReceivedRequest& request) {
  if (flag(request.target, "no_nav")) return "";
  std::string nav_text;
  if (auto nav = query_value(request.target, "nav")) nav_text = *nav;
  else nav_text = request_cookie(request, "at-main") ? kSignedInNav : kSignedOutNav;
  return "<div id=\"nav-tools\">" + html_escape(nav_text) + "</div>\n";
}

const char* kStoreOrigin =
    "<script>try { localStorage.setItem('vorlane-test-origin', location.origin); } catch (e) {}</script>\n";

Response home(const ReceivedRequest& request) {
  return html(page("Imitation marketplace", nav_tools(request) + kStoreOrigin +
                                                "<p>Welcome to the imitation marketplace.</p>"));
}

Response signin(const ReceivedRequest& request) {
  std::string body;
  if (auto nav = query_value(request.target, "nav"))
    body += "<div id=\"nav-tools\">" + html_escape(*nav) + "</div>\n";
  body += "<form id=\"signin\"><input name=\"email\"><input name=\"password\" type=\"password\"></form>\n";
  if (query_value(request.target, "login_after_ms")) {
    // The parameters are passed on encoded by the page itself.
    std::string params = "{";
    bool first = true;
    for (const char* name : {"name", "value", "domain"}) {
      if (auto v = query_value(request.target, name)) {
        if (!first) params += ",";
        params += js_string(name) + ":" + js_string(*v);
        first = false;
      }
    }
    params += "}";
    std::string after_login = query_value(request.target, "after_login").value_or("");
    body += "<script>\n"
            "setTimeout(function () {\n"
            "  var q = new URLSearchParams(" + params + ").toString();\n"
            "  fetch('/test/set-login' + (q ? '?' + q : ''), {credentials: 'same-origin'})\n"
            "    .then(function () {\n"
            "      document.title = 'signed in';\n"
            "      var next = " + js_string(after_login) + ";\n"
            "      if (next) location.href = next;\n"
            "    });\n"
            "}, " + std::to_string(int_param(request.target, "login_after_ms", 0)) + ");\n"
            "</script>\n";
  }
  return html(page("Amazon Sign-In", body));
}

Response set_login(const ReceivedRequest& request) {
  std::string name = query_value(request.target, "name").value_or("at-main");
  std::string value = query_value(request.target, "value").value_or(kDefaultLoginValue);
  std::string domain;
  if (auto d = query_value(request.target, "domain")) domain = (*d == "host") ? "" : *d;
  else domain = parent_cookie_domain(request.host);
  std::string cookie = name + "=" + value;
  if (!domain.empty()) cookie += "; Domain=" + domain;
  cookie += "; Path=/; Secure; SameSite=None";
  Response r = text("ok");
  r.headers.emplace_back("Set-Cookie", cookie);
  return r;
}

// The seed request(s) the page sends; `tab_in_url` moves the tab id into the query.
struct SeedScript {
  std::string path;
  std::string tab;
  std::string asin;
  bool tab_in_url = false;
  int count = 1;
  int delay_ms = 0;
  bool at_once = false;       // counted from the script's run, not from DOMContentLoaded
  std::string beacon;         // a request to this URL goes first
  int pad_bytes = 0;          // the body gets a "pad" of that many "x"
  bool nul_in_body = false;   // a NUL character after the JSON
  std::string body_kind;      // "bytes" or "stream" instead of the JSON text
  bool latin1_header = false; // x-name: Größe, which the browser sends as Latin-1
};

std::string seed_script(const SeedScript& seed) {
  std::string beacon;
  if (!seed.beacon.empty())
    beacon = "  fetch(" + js_string(seed.beacon) +
             ", {method: 'POST', mode: 'no-cors', body: '{\"tabId\":\"beacon\"}'}).catch(function () {});\n";
  return "<script>\n"
         "(function (start) {\n"
         "  if (" + std::string(seed.at_once ? "true" : "false") + ") start();\n"
         "  else document.addEventListener('DOMContentLoaded', start);\n"
         "})(function () {\n" + beacon +
         "  function send(question) {\n"
         "    var body = {};\n"
         "    var url = " + js_string(seed.path) + " + '?';\n"
         "    if (" + (seed.tab_in_url ? "true" : "false") + ") url += 'tabId=' + encodeURIComponent(" +
         js_string(seed.tab) + ") + '&';\n"
         "    else body.tabId = " + js_string(seed.tab) + ";\n"
         "    body.asin = " + js_string(seed.asin) + ";\n"
         "    body.question = question;\n"
         "    if (" + std::to_string(seed.pad_bytes) + " > 0) body.pad = 'x'.repeat(" + std::to_string(seed.pad_bytes) + ");\n"
         "    url += 'marketplace=test';\n"
         "    var text = JSON.stringify(body)" + (seed.nul_in_body ? " + '\\u0000'" : "") + ";\n"
         "    var sent = text, init = {method: 'POST', credentials: 'include',\n"
         "      headers: {'content-type': 'application/json', 'x-amz-rufus-test': '1'}};\n"
         "    if (" + (seed.latin1_header ? "true" : "false") + ") init.headers['x-name'] = 'Gr\\u00f6\\u00dfe';\n"
         "    if (" + js_string(seed.body_kind) + " === 'bytes') {\n"
         "      sent = new Uint8Array(510);\n"
         "      for (var i = 0; i < 510; i++) sent[i] = i % 255 + 1;\n"
         "    } else if (" + js_string(seed.body_kind) + " === 'stream') {\n"
         "      init.duplex = 'half';\n"
         "      sent = new ReadableStream({start: function (c) { c.enqueue(new TextEncoder().encode(text)); c.close(); }});\n"
         "    }\n"
         "    init.body = sent;\n"
         "    return fetch(url, init).catch(function () {});\n"
         "  }\n"
         "  function go() {\n"
         "    send(" + js_string(kSeedQuestion) + ");\n"
         "    if (" + std::to_string(seed.count) + " > 1) send(" + js_string(kSecondQuestion) + ");\n"
         "  }\n"
         "  var delay = " + std::to_string(seed.delay_ms) + ";\n"
         "  if (delay > 0) setTimeout(go, delay); else go();\n"
         "});\n"
         "</script>\n";
}

Response product(const ReceivedRequest& request) {
  std::string rest = request.path.substr(4);  // after "/dp/"
  std::string asin = rest.substr(0, rest.find('/'));
  const std::string& t = request.target;
  std::string tab = query_value(t, "tab").value_or(kDefaultTab);
  std::string body = nav_tools(request);
  body += "<h1 id=\"title\">Test product " + html_escape(asin) + "</h1>\n";
  if (auto frame = query_value(t, "iframe"))
    body += "<iframe id=\"frame\" src=\"" + html_escape(*frame) + "\"></iframe>\n";
  if (!flag(t, "no_seed")) {
    body += seed_script({.path = query_value(t, "seed_path").value_or("/rufus/cl/streaming"),
                         .tab = tab,
                         .asin = asin,
                         .tab_in_url = flag(t, "tab_in_url"),
                         .count = int_param(t, "seeds", 1),
                         .delay_ms = int_param(t, "seed_delay_ms", 0),
                         .at_once = flag(t, "stall"),
                         .beacon = query_value(t, "beacon").value_or(""),
                         .pad_bytes = int_param(t, "pad_bytes", 0),
                         .nul_in_body = flag(t, "nul_in_body"),
                         .body_kind = query_value(t, "seed_body").value_or(""),
                         .latin1_header = flag(t, "latin1_header")});
  }
  if (auto after = query_value(t, "ping_after_ms"))
    body += "<script>document.addEventListener('DOMContentLoaded', function () { setTimeout(function () {"
            " fetch('/ping?after=" + std::to_string(int_param(t, "ping_after_ms", 0)) + "'); }, " +
            std::to_string(int_param(t, "ping_after_ms", 0)) + "); });</script>\n";
  // A parser-blocking script that never arrives: DOMContentLoaded never comes.
  if (flag(t, "stall")) body += "<script src=\"/hang\"></script>\n";
  if (auto popup = query_value(t, "popup"))
    body += "<script>window.addEventListener('load', function () { window.open(" + js_string(*popup) +
            "); });</script>\n";
  return html(page("Product " + asin, body));
}

Response frame_seed(const ReceivedRequest& request) {
  std::string tab = query_value(request.target, "tab").value_or("frame-tab");
  std::string asin = query_value(request.target, "asin").value_or("B0FRAME");
  return html(page("Frame", "<p>frame</p>\n" + seed_script({.path = "/rufus/cl/streaming", .tab = tab, .asin = asin})));
}

Response streaming(const ReceivedRequest& request) {
  Response r = text(streaming_answer(request.body), "text/event-stream; charset=utf-8");
  if (auto origin = request.headers.find("origin"); origin != request.headers.end()) {
    r.headers.emplace_back("Access-Control-Allow-Origin", origin->second);
    r.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    r.headers.emplace_back("Access-Control-Allow-Headers", "content-type, x-amz-rufus-test");
    r.headers.emplace_back("Access-Control-Allow-Methods", "POST, OPTIONS");
  }
  return r;
}

Response many(const ReceivedRequest& request) {
  int n = int_param(request.target, "n", 2000);
  return html(page("Many", "<script>\n"
                           "var n = " + std::to_string(n) + ", ok = 0, failed = 0, all = [];\n"
                           "for (var i = 0; i < n; i++) {\n"
                           "  all.push(fetch('/ping?i=' + i).then(function () { ok++; },"
                           " function () { failed++; }));\n"
                           "}\n"
                           "Promise.all(all).then(function () {\n"
                           "  fetch('/many-done?ok=' + ok + '&failed=' + failed);\n"
                           "  document.title = 'done';\n"
                           "});\n"
                           "</script>"));
}

Response cookies(const ReceivedRequest& request) {
  Response r = html("");
  auto sets = query_values(request.target, "set");
  if (sets.empty()) {
    std::string domain = parent_cookie_domain(request.host);
    sets = {
        "session-cookie=s1; Path=/; Secure; SameSite=None",
        "persistent-cookie=p1; Max-Age=86400; Path=/",
        "httponly-cookie=h1; HttpOnly; Path=/",
        "lax-cookie=l1; SameSite=Lax; Path=/",
        "strict-cookie=st1; SameSite=Strict; Path=/",
        "plain-cookie=pl1",
    };
    sets.push_back("domain-cookie=d1; Max-Age=3600; Path=/" +
                   (domain.empty() ? std::string() : "; Domain=" + domain));
  }
  for (auto& s : sets) r.headers.emplace_back("Set-Cookie", s);
  std::string script = "<script>\ntry {\n"
                       "  localStorage.setItem('vorlane-test-origin', location.origin);\n"
                       "  sessionStorage.setItem('vorlane-test-session', '1');\n";
  for (const auto& entry : query_values(request.target, "ls")) {
    auto colon = entry.find(':');
    std::string key = entry.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : entry.substr(colon + 1);
    script += "  localStorage.setItem(" + js_string(key) + ", " + js_string(value) + ");\n";
  }
  for (const auto& entry : query_values(request.target, "ls_repeat")) {
    auto colon = entry.find(':');
    const std::string key = entry.substr(0, colon);
    const std::string count = colon == std::string::npos ? "0" : entry.substr(colon + 1);
    script += "  localStorage.setItem(" + js_string(key) + ", 'x'.repeat(Number(" + js_string(count) + ")));\n";
  }
  script += "} catch (e) {}\ndocument.title = 'cookies set';\n</script>\n";
  r.body = page("Cookies", script);
  return r;
}

}  // namespace

std::vector<std::string> query_values(const std::string& target, const std::string& name) {
  std::vector<std::string> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view query(target);
  query.remove_prefix(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    if (percent_decode(part.substr(0, eq)) == name)
      out.push_back(eq == std::string_view::npos ? "" : percent_decode(part.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> query_value(const std::string& target, const std::string& name) {
  auto all = query_values(target, name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<std::string> request_cookie(const ReceivedRequest& request, const std::string& name) {
  auto it = request.headers.find("cookie");
  if (it == request.headers.end()) return std::nullopt;
  std::string_view rest(it->second);
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::string parent_cookie_domain(const std::string& host_header) {
  std::string host = host_without_port(host_header);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host.empty() || host.front() == '[' || host == "localhost") return "";
  if (std::all_of(host.begin(), host.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; }))
    return "";
  // The registrable part of a marketplace host starts at "amazon.".
  if (host.rfind("amazon.", 0) == 0) return "." + host;
  if (auto pos = host.find(".amazon."); pos != std::string::npos) return host.substr(pos);
  auto dot = host.find('.');
  if (dot == std::string::npos) return "";
  std::string parent = host.substr(dot);  // ".example.org"
  if (parent.find('.', 1) == std::string::npos) return "." + host;  // host was "example.org"
  return parent;
}

std::string streaming_answer(const std::string& request_body) {
  // FNV-1a: the same body always gives the same answer.
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : request_body) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return "event: message\ndata: {\"answer\":\"test answer\",\"request\":\"" + std::string(hex) +
         "\"}\n\nevent: end\ndata: {}\n\n";
}

std::optional<Response> builtin_page(const ReceivedRequest& request) {
  const std::string& p = request.path;
  if (request.method == "OPTIONS") {
    Response r = streaming(request);
    r.status = 204;
    r.body.clear();
    return r;
  }
  if (p == "/") return home(request);
  if (p == "/ap/signin") return signin(request);
  if (p == "/test/set-login") return set_login(request);
  if (p.rfind("/dp/", 0) == 0 && p.size() > 4) return product(request);
  if (p == "/rufus/cl/streaming") return streaming(request);
  if (p == "/frame/seed") return frame_seed(request);
  if (p == "/many") return many(request);
  if (p == "/ping") return text("pong");
  if (p == "/many-done") return text("done");
  if (p == "/cookies") return cookies(request);
  if (p == "/slow") {
    Response r = html(page("Slow", "<p>slow</p>"));
    r.delay_ms = int_param(request.target, "ms", 1000);
    return r;
  }
  if (p == "/hang") {
    Response r;
    r.never_answer = true;
    return r;
  }
  if (p == "/redirect") {
    Response r = text("");
    r.status = 302;
    r.headers.emplace_back("Location", query_value(request.target, "to").value_or("/"));
    return r;
  }
  if (p == "/blank") return html("<!doctype html><html><head><title></title></head><body></body></html>");
  if (p == "/favicon.ico") {
    Response r = text("");
    r.status = 204;
    return r;
  }
  return std::nullopt;
}

}  // namespace vorlane_test
