#pragma once
// The diagnosis behind `doctor`: what a capture on this endpoint would meet,
// looked at without changing anything: no launch, no tab, no navigation, no
// file written. One check per line, each with what to do when it fails.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "automation/endpoint.hpp"

namespace vorlane::amazon_rufus::services::diagnostics {

struct DoctorMarketplace {
  std::string code;  // "US"
  std::string host;  // "www.amazon.com"
};

struct DiagnoseOptions {
  automation::CdpEndpoint endpoint;        // REQUIRED
  std::optional<std::string> chrome_path;  // as --chrome-path gives it
  // The marketplace COUNTRY names; without one, every marketplace is looked
  // for and any login counts.
  std::optional<DoctorMarketplace> marketplace;
  std::vector<DoctorMarketplace> all_marketplaces;
  automation::ClientLoader load_client;  // what looks at the endpoint; default: the built-in CDP client
};

inline constexpr int kDoctorOk = 0;
inline constexpr int kDoctorFailure = 1;
inline constexpr int kDoctorBrowserUnavailable = 3;

struct Check {
  explicit Check(std::string check_name) : name(std::move(check_name)) {}
  std::string name;  // stable: executable, endpoint, browser, profile, profile_in_use,
                     // devtools_auto_open, preferences, login
  bool ok = true;
  int exit_code = kDoctorOk;  // what it makes the diagnosis exit with when it fails
  std::string message;        // one line, Chinese
  std::string advice;         // what to do; empty when nothing
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
};

struct Diagnosis {
  std::vector<Check> checks;
  // 3 when a failed check leaves no browser to capture with, else 1 when any
  // failed, else 0.
  int exit_code() const;
};

Diagnosis diagnose(const DiagnoseOptions& options);

// "✓ message" or "✗ message；advice", one line per check.
std::string to_text(const Diagnosis& diagnosis);
// {"exit_code", "checks": [{"check", "ok", "message", "advice", "details"}]}
nlohmann::ordered_json to_json(const Diagnosis& diagnosis);

}  // namespace vorlane::amazon_rufus::services::diagnostics
