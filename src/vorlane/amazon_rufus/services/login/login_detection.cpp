#include <cmath>
#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/text.hpp"
#include "platform/url.hpp"
#include "vorlane/amazon_rufus/services/json_values.hpp"
#include "vorlane/amazon_rufus/services/login/login.hpp"

namespace vorlane::amazon_rufus::services::login {
namespace {

// Looks up the first #nav-tools element; its textContent is where the account
// menu shows "Hello, Sign in" or the person's name.
constexpr const char* kReadNavToolsScript =
    R"(() => { const el = document.querySelector("#nav-tools"); return el ? el.textContent : ""; })";

// A JSON value as text: strings as they are, anything false as "", other values
// in their written form (true -> "True", 5 -> "5") so that odd cookie fields or
// page results compare as text and never fail.
std::string as_text(const nlohmann::json& value) {
  if (json_is_falsy(value)) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return "True";
  return value.dump();
}

std::string cookie_field(const nlohmann::ordered_json& cookie, const char* key) {
  const auto it = cookie.find(key);
  return it == cookie.end() ? std::string() : platform::normalize(as_text(*it));
}

bool domain_covers_host(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

bool is_login_cookie_name(const std::string& name) {
  for (const auto* names : {&login_cookie_names(), &marketplace_login_cookie_names()}) {
    for (const auto& known : *names) {
      if (name == known) return true;
    }
  }
  return false;
}

// The navigation text of another site, or of another marketplace, says nothing
// about this one: only pages on the marketplace host or below it are read.
bool is_on_marketplace_host(const automation::Page& page, const std::string& host) {
  if (host.empty()) return false;
  try {
    const std::string page_host = platform::url_host(platform::split_url(page.url()));
    return !page_host.empty() && domain_covers_host(page_host, host);
  } catch (const std::invalid_argument&) {
    return false;  // an address that cannot be split is on no host
  }
}

}  // namespace

double ReadLimits::next_read_ms() const {
  if (clock == nullptr) return 0;
  const double left_ms = std::chrono::duration<double, std::milli>(until - clock->now()).count();
  return std::max(1.0, std::min(static_cast<double>(per_tab.count()), left_ms));
}

const std::vector<std::string>& login_cookie_names() {
  static const std::vector<std::string> names{"at-main", "sso-state-main"};
  return names;
}

const std::vector<std::string>& signed_out_markers() {
  // Accented letters are single precomposed code points (U+00ED, U+00F3).
  static const std::vector<std::string> markers{
      "sign in",       "signin",       "log in",           "login",
      "identif\u00EDcate", "identificate", "identificarse", "iniciar sesi\u00F3n",
      "登录",          "登入",         "サインイン",       "ログイン",
      "anmelden",      "einloggen",    "connexion",        "se connecter",
  };
  return markers;
}

const std::vector<std::string>& marketplace_login_cookie_names() {
  // Outside amazon.com the token cookie carries the marketplace's own suffix.
  static const std::vector<std::string> names{
      "at-acbit",  // amazon.it
      "at-acbnl",  // amazon.nl
      "at-acbtr",  // amazon.com.tr
      "at-acbbr",  // amazon.com.br
      "at-acbae",  // amazon.ae
      "at-acbsa",  // amazon.sa
      "at-acbeg",  // amazon.eg
  };
  return names;
}

const std::vector<std::string>& marketplace_signed_out_markers() {
  // Lowercase, precomposed (U+0119, U+015F, U+0131). Tried on every marketplace,
  // as a page may be shown in another marketplace's language. amazon.com.br's
  // "Olá, faça seu login" is already caught by "login".
  static const std::vector<std::string> markers{
      "identifiez-vous",                                            // amazon.fr: "Bonjour, Identifiez-vous"
      "accedi",                                                     // amazon.it: "Ciao, accedi"
      "inloggen",                                                   // amazon.nl: "Hallo, inloggen"
      "zaloguj si\u0119",                                           // amazon.pl: "Witamy, zaloguj się"
      "giri\u015F yap\u0131n",                                      // amazon.com.tr: "Merhaba, Giriş yapın"
      "\u062A\u0633\u062C\u064A\u0644 \u0627\u0644\u062F\u062E\u0648\u0644",  // Arabic "تسجيل الدخول"
  };
  return markers;
}

bool storage_state_has_login_cookie(const nlohmann::ordered_json& storage_state, const std::string& host) {
  if (!storage_state.is_object()) return false;
  const auto cookies = storage_state.find("cookies");
  if (cookies == storage_state.end() || !cookies->is_array()) return false;
  for (const auto& cookie : *cookies) {
    if (!cookie.is_object()) continue;
    std::string domain = cookie_field(cookie, "domain");
    domain.erase(0, domain.find_first_not_of('.'));  // ".b.c" and "..b.c" both mean b.c
    const std::string name = cookie_field(cookie, "name");
    if (is_login_cookie_name(name) && !domain.empty() && domain_covers_host(host, domain)) return true;
  }
  return false;
}

bool has_marketplace_login_cookie(automation::BrowserContext& context, const std::string& marketplace_url,
                                  const ReadLimits& limits) {
  // Split before reading the state: an unsplittable URL fails without touching the browser.
  const std::string host = platform::url_host(platform::split_url(marketplace_url));
  return storage_state_has_login_cookie(context.storage_state({.timeout = std::chrono::milliseconds(std::llround(limits.next_read_ms()))}), host);
}

std::string read_account_nav_text(automation::Page& page, const ReadLimits& limits) {
  if (!page.can_evaluate()) return {};
  nlohmann::json result;
  try {
    result = page.evaluate(kReadNavToolsScript, {.timeout = std::chrono::milliseconds(std::llround(limits.next_read_ms()))});
  } catch (...) {
    // Closed tab, navigation under way, script error: this page tells nothing.
    return {};
  }
  return as_text(result);
}

bool looks_like_signed_out_text(std::string_view text) {
  for (const auto* markers : {&signed_out_markers(), &marketplace_signed_out_markers()}) {
    for (const auto& marker : *markers) {
      if (text.find(marker) != std::string_view::npos) return true;
    }
  }
  return false;
}

bool is_marketplace_logged_in(automation::BrowserContext& context, const std::vector<automation::PagePtr>& pages,
                              const std::string& marketplace_url, const ReadLimits& limits) {
  if (has_marketplace_login_cookie(context, marketplace_url, limits)) return true;
  const std::string host = platform::url_host(platform::split_url(marketplace_url));
  for (const auto& page : pages) {
    if (!page || !is_on_marketplace_host(*page, host)) continue;
    const std::string text = read_account_nav_text(*page, limits);
    // Tested before trimming: white space alone still counts as a signed-in text.
    if (text.empty()) continue;
    if (!looks_like_signed_out_text(platform::normalize(text))) return true;
  }
  return false;
}

}  // namespace vorlane::amazon_rufus::services::login
