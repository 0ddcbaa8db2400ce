#pragma once
// The values a command line parsed into, and the checks they pass before a
// command runs: each is read here once, and the operations take it as it is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/endpoint.hpp"
#include "cli/countries.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"

namespace CLI {
class Option;
}  // namespace CLI

namespace vorlane::cli {

// A person's usual endpoint, set once; --cdp-url wins over it.
inline constexpr const char* kCdpUrlVariable = "VORLANE_CDP_URL";

enum class Command { none, init, watch, capture, storage_state, clear_profile, doctor, help, completion };

struct CommandArgs {
  std::string country;
  std::string asin;
  std::vector<std::string> asins;  // capture: one or more
  std::string asins_file;          // capture: more of them, one a line ("-": standard input)
  int parallel = 4;                // capture: product tabs at once
  std::string cdp_url = amazon_rufus::services::kDefaultCdpUrl;
  std::string cdp_url_origin = "--cdp-url";  // where cdp_url came from, for its messages
  std::string chrome_path;
  std::string marketplace_url;
  std::string page_url;
  std::string output;
  std::string format = "json";
  int timeout_seconds = 30;
  bool launch = false;
  bool new_chrome = false;
  bool keep_chrome_open = false;
  bool close_browser = false;
  bool quiet = false;  // results and errors only: no countdown, no hints
  const CLI::Option* cdp_url_option = nullptr;  // to tell a given --cdp-url from its default
  std::optional<automation::CdpEndpoint> endpoint;  // cdp_url once require_cdp_url has read it
};

std::optional<std::string> optional_text(const std::string& text);

// The file the result goes to; none for standard output.
std::optional<std::string> output_path(const CommandArgs& args);

// Checked before the operation, so a long watch is not lost to a typo in the path.
void require_writable_output(const CommandArgs& args);

const Marketplace& require_marketplace(const std::string& country);

std::string normalized_country(const Marketplace& marketplace);

std::string require_asin(const std::string& asin);

// The endpoint the operation will use, read from cdp_url and kept in
// `endpoint`; `launch` when a browser may be started for it, which then
// listens on 127.0.0.1 only.
automation::CdpEndpoint require_cdp_url(CommandArgs& args, bool launch);

// `given`, checked as a web URL, or `fallback` when none was given.
std::string chosen_url(const std::string& given, const std::string& fallback, const char* option);

// A --cdp-url not given takes the person's setting, when there is one.
void apply_cdp_url_setting(CommandArgs& args);

}  // namespace vorlane::cli
