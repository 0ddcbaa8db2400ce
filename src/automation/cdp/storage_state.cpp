#include "automation/cdp/storage_state.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/url.hpp"

namespace automation::cdp {

bool storage_state_reads_cookie_field(const std::string& name) {
  static constexpr std::string_view kRead[] = {"name",     "value",  "domain", "path",    "expires",
                                               "session",  "httpOnly", "secure", "sameSite"};
  return std::find(std::begin(kRead), std::end(kRead), name) != std::end(kRead);
}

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
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(8);  // the fields below, without regrowing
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

nlohmann::ordered_json build_storage_state(nlohmann::json cdp_cookies, const std::vector<OriginStorage>& origins) {
  nlohmann::ordered_json state;
  auto& cookies = state["cookies"] = nlohmann::ordered_json::array();
  if (cdp_cookies.is_array()) {
    cookies.get_ref<nlohmann::ordered_json::array_t&>().reserve(cdp_cookies.size());
    for (auto& c : cdp_cookies) {
      try {
        cookies.push_back(storage_state_cookie(c));
      } catch (const std::invalid_argument&) {
        // A malformed entry must not cost the caller the other cookies.
      }
      c = nullptr;  // the browser's form goes as its replacement comes: thousands may be read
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
  const platform::UrlParts parts = platform::split_url(url);
  if ((parts.scheme != "http" && parts.scheme != "https") || !parts.has_netloc) return {};
  std::string host;
  std::optional<int> port;
  try {
    host = platform::url_host(parts);
    port = platform::url_port(parts);
  } catch (const std::invalid_argument&) {
    return {};  // no origin a browser would report
  }
  if (host.empty()) return {};  // no host (also "http://:80/"): no origin of its own
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // The scheme's default port is not part of the origin.
  const int default_port = parts.scheme == "http" ? 80 : 443;
  if (port && *port != default_port) host += ":" + std::to_string(*port);
  return parts.scheme + "://" + host;
}

}  // namespace automation::cdp
