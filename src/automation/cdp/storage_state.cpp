#include "automation/cdp/storage_state.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace automation::cdp {

nlohmann::ordered_json storage_state_cookie(const nlohmann::json& c) {
  if (!c.is_object()) throw std::invalid_argument("cookie is not an object");
  auto text = [&](const char* key, bool required) -> std::string {
    auto it = c.find(key);
    if (it == c.end() || !it->is_string()) {
      if (required) throw std::invalid_argument(std::string("cookie without ") + key);
      return {};
    }
    return it->get<std::string>();
  };
  auto flag = [&](const char* key) {
    auto it = c.find(key);
    return it != c.end() && it->is_boolean() && it->get<bool>();
  };
  nlohmann::ordered_json out;
  out["name"] = text("name", true);
  out["value"] = text("value", false);
  out["domain"] = text("domain", true);
  out["path"] = text("path", true);
  double expires = -1;
  if (auto it = c.find("expires"); it != c.end() && it->is_number()) expires = it->get<double>();
  if (flag("session") || expires < 0) expires = -1;
  // Whole seconds are written as integers; a value past the integer range stays a double.
  if (expires < 9.2e18 && expires == static_cast<double>(static_cast<long long>(expires)))
    out["expires"] = static_cast<long long>(expires);
  else
    out["expires"] = expires;
  out["httpOnly"] = flag("httpOnly");
  out["secure"] = flag("secure");
  std::string same_site = text("sameSite", false);
  if (same_site != "Strict" && same_site != "None") same_site = "Lax";
  out["sameSite"] = same_site;
  return out;
}

nlohmann::ordered_json build_storage_state(const nlohmann::json& cdp_cookies, const std::vector<OriginStorage>& origins) {
  nlohmann::ordered_json state;
  state["cookies"] = nlohmann::ordered_json::array();
  if (cdp_cookies.is_array()) {
    for (const auto& c : cdp_cookies) {
      try {
        state["cookies"].push_back(storage_state_cookie(c));
      } catch (const std::invalid_argument&) {
        // A malformed entry must not cost the caller the other cookies.
      }
    }
  }
  state["origins"] = nlohmann::ordered_json::array();
  for (const OriginStorage& o : origins) {
    nlohmann::ordered_json entry;
    entry["origin"] = o.origin;
    entry["localStorage"] = nlohmann::ordered_json::array();
    for (const auto& [name, value] : o.local_storage) {
      nlohmann::ordered_json item;
      item["name"] = name;
      item["value"] = value;
      entry["localStorage"].push_back(std::move(item));
    }
    state["origins"].push_back(std::move(entry));
  }
  return state;
}

std::string storage_origin_of(const std::string& url) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return s;
  };
  auto colon = url.find("://");
  if (colon == std::string::npos) return {};
  std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return {};
  std::size_t start = colon + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  authority = lower(authority);
  // Drop the scheme's default port; keep IPv6 brackets intact.
  auto close_bracket = authority.rfind(']');
  auto port_colon = authority.rfind(':');
  if (port_colon != std::string::npos && (close_bracket == std::string::npos || port_colon > close_bracket)) {
    std::string port = authority.substr(port_colon + 1);
    if (port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443"))
      authority = authority.substr(0, port_colon);
  }
  if (authority.empty()) return {};  // no host (also "http://:80/"): no origin of its own
  return scheme + "://" + authority;
}

}  // namespace automation::cdp
