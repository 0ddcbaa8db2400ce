#include "vorlane/amazon_rufus/services/browser.hpp"

#include <iostream>
#include <variant>

#include "platform/env.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/operation.hpp"

namespace vorlane::amazon_rufus::services {

nlohmann::ordered_json to_json(const WatchLoginResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["storage_state"] = result.storage_state;
  out["seed_request"] = domain::to_json(result.seed_request);
  out["login_detected"] = result.login_detected;
  return out;
}

BrowserAttachService::BrowserAttachService() : BrowserAttachService(Seams{}) {}

BrowserAttachService::BrowserAttachService(Seams seams)
    : load_client_(seams.load_client ? std::move(seams.load_client) : automation::default_client_loader()),
      env_(seams.env ? seams.env : &platform::system_env()),
      trace_out_(seams.trace_out ? seams.trace_out : &std::cout) {}

ClearOwnedProfileResult BrowserAttachService::clear_owned_profile(const ClearOwnedProfileOptions& options) {
  const auto& endpoint = operation::required_endpoint(options.cdp_url);
  const bool deleted = attach::clear_owned_profile(endpoint);
  return {.deleted = deleted, .profile_dir = attach::owned_profile_dir(endpoint.port)};
}

}  // namespace vorlane::amazon_rufus::services
