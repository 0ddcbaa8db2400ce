#pragma once
// The marketplace login: its detection. The two page-opening operations are
// members of BrowserAttachService, defined in this folder.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automation/automation.hpp"
#include "platform/clock.hpp"

namespace vorlane::amazon_rufus::services::login {

// Bounds the browser reads of one detection, so that tabs which answer nothing
// (a dialog left open, a page stuck in a script) cannot stall its caller: no
// read waits past `until` (a reading of `clock`), nor longer than `per_tab`
// for one tab. Without a clock the client's own limits apply.
struct ReadLimits {
  platform::Clock* clock = nullptr;           // default: no limits of ours
  platform::Seconds until{};                  // REQUIRED with a clock
  std::chrono::milliseconds per_tab{0};       // REQUIRED with a clock
  // Milliseconds the next read may take, at least 1; 0 without a clock.
  double next_read_ms() const;
};

// "at-main", "sso-state-main"
const std::vector<std::string>& login_cookie_names();
// The 16 signed-out wordings, lowercase, in order.
const std::vector<std::string>& signed_out_markers();
// Login cookie names of marketplaces whose cookies do not end in "-main"; they
// count like the two above.
const std::vector<std::string>& marketplace_login_cookie_names();
// Signed-out wordings of marketplaces the 16 do not cover; tried after them.
const std::vector<std::string>& marketplace_signed_out_markers();

// Login cookie for the marketplace host, else a page on that host (or below it)
// whose #nav-tools text holds no signed-out marker. Pages elsewhere are not read.
bool is_marketplace_logged_in(automation::BrowserContext& context,
                              const std::vector<automation::PagePtr>& pages,
                              const std::string& marketplace_url, const ReadLimits& limits = {});
bool has_marketplace_login_cookie(automation::BrowserContext& context, const std::string& marketplace_url,
                                  const ReadLimits& limits = {});
// The cookie rule on a storage state already read; host lowercased.
bool storage_state_has_login_cookie(const nlohmann::ordered_json& storage_state, const std::string& host);
// textContent of "#nav-tools"; empty when nothing could be read.
std::string read_account_nav_text(automation::Page& page, const ReadLimits& limits = {});
// Plain case-sensitive substring test of each marker, the 16 first; text is
// already normalised.
bool looks_like_signed_out_text(std::string_view text);

}  // namespace vorlane::amazon_rufus::services::login
