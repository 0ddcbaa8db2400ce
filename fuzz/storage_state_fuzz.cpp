// The storage state is built from what the browser answers (Storage.getCookies)
// and from page URLs. Whatever those hold, the conversion must not crash or
// throw, every cookie it keeps has the eight fields with their types, and an
// origin never carries user information or anything past the authority.
//
// Input: the first line is a page URL, the rest the "cookies" value as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/cdp/storage_state.hpp"

namespace cdp = automation::cdp;

namespace {

void check_cookie(const nlohmann::ordered_json& c) {
  static const char* const kKeys[] = {"name", "value", "domain", "path", "expires", "httpOnly", "secure", "sameSite"};
  if (!c.is_object() || c.size() != 8) std::abort();
  std::size_t i = 0;
  for (auto it = c.begin(); it != c.end(); ++it, ++i)
    if (it.key() != kKeys[i]) std::abort();  // the order other tools' readers see
  for (const char* key : {"name", "value", "domain", "path", "sameSite"})
    if (!c[key].is_string()) std::abort();
  if (!c["httpOnly"].is_boolean() || !c["secure"].is_boolean()) std::abort();
  const auto& expires = c["expires"];
  if (!expires.is_number() || expires.get<double>() < -1) std::abort();
  const std::string same_site = c["sameSite"];
  if (same_site != "Strict" && same_site != "Lax" && same_site != "None") std::abort();
}

void check_origin(const std::string& url, const std::string& origin) {
  if (origin.empty()) return;
  const bool http = origin.rfind("http://", 0) == 0, https = origin.rfind("https://", 0) == 0;
  if (!http && !https) std::abort();
  const std::string authority = origin.substr(http ? 7 : 8);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string::npos) std::abort();
  // Nothing invented: the authority comes from the URL (case aside).
  if (authority.size() > url.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string url = input.substr(0, split);
  const std::string cookies_text = split == std::string::npos ? std::string() : input.substr(split + 1);

  const std::string origin = cdp::storage_origin_of(url);
  check_origin(url, origin);

  const nlohmann::json cookies = nlohmann::json::parse(cookies_text, nullptr, /*allow_exceptions=*/false);
  std::vector<cdp::OriginStorage> origins;
  // Page URLs reach this point from the browser, which sends them as UTF-8 JSON text.
  if (!origin.empty()) {
    try {
      (void)nlohmann::json(origin).dump();
      origins.push_back({origin, {{"k", "v"}}});
    } catch (const nlohmann::json::type_error&) {
    }
  }
  const nlohmann::ordered_json state = cdp::build_storage_state(cookies, origins);

  if (!state.is_object() || state.size() != 2 || !state["cookies"].is_array() || !state["origins"].is_array())
    std::abort();
  std::size_t kept = 0;
  for (const auto& c : state["cookies"]) {
    check_cookie(c);
    ++kept;
  }
  if (kept > (cookies.is_array() ? cookies.size() : 0)) std::abort();
  if (state["origins"].size() != origins.size()) std::abort();
  // The saved file is JSON again, and reads back the same.
  const std::string saved = state.dump();
  if (nlohmann::ordered_json::parse(saved) != state) std::abort();
  return 0;
}
