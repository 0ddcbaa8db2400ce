#pragma once
// Conversion from CDP answers to the common storage-state JSON shape:
// {"cookies": [...], "origins": [{"origin", "localStorage": [{"name", "value"}]}]}.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace automation::cdp {

struct OriginStorage {
  std::string origin;
  std::vector<std::pair<std::string, std::string>> local_storage;
};

// One storage-state cookie from a CDP Network.Cookie object: session cookies
// get expires -1; a missing sameSite is "Lax" (what browsers apply to it).
// Throws std::invalid_argument when name, domain or path is missing.
nlohmann::ordered_json storage_state_cookie(const nlohmann::json& cdp_cookie);
// Whether storage_state_cookie reads that field of a CDP cookie.
bool storage_state_reads_cookie_field(const std::string& name);

// `cdp_cookies` is the "cookies" array of Storage.getCookies. Cookies that
// cannot be converted are left out; origins keep their order.
nlohmann::ordered_json build_storage_state(nlohmann::json cdp_cookies, const std::vector<OriginStorage>& origins);

// The origin whose localStorage a page at `url` shows ("https://host[:port]",
// scheme and host lowercased, default port dropped), or "" for pages without a
// storage origin of their own (about:, data:, blob:, chrome:, file:...).
std::string storage_origin_of(const std::string& url);

}  // namespace automation::cdp
