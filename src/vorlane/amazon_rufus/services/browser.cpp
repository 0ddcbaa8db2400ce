#include "vorlane/amazon_rufus/services/browser.hpp"

#include <algorithm>
#include <exception>

#include "platform/clock.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/frame.hpp"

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
      clock_(seams.clock ? seams.clock : &platform::real_clock()) {}

std::unique_ptr<automation::Client> BrowserAttachService::load_client() const {
  try {
    auto client = load_client_();
    if (!client) throw std::runtime_error("automation client loader returned nothing");
    return client;
  } catch (...) {
    std::throw_with_nested(domain::ChromeCdpUnavailableError(frame::kClientMissingMessage));
  }
}

namespace frame {

const char* const kClientMissingMessage = "缺少 Playwright，请安装 `vorlane[amazon]`";
const char* const kConnectFailedPrefix = "无法连接 Chrome CDP: ";

int clamp_cdp_wait(int timeout_seconds) { return std::min(std::max(timeout_seconds, 1), 10); }

StartedClient::StartedClient(automation::Client& client) : client_(client) {
  client_.start();
  running_ = true;
}

StartedClient::~StartedClient() {
  if (!running_) return;
  try {
    client_.stop();
  } catch (...) {
    // Already unwinding with the operation's own error; that one wins.
  }
}

void StartedClient::stop() {
  if (!running_) return;
  running_ = false;
  client_.stop();
}

automation::BrowserPtr connect(automation::Client& client, const automation::CdpEndpoint& endpoint) {
  try {
    auto browser = client.connect_over_cdp(endpoint.base_url());
    if (!browser) throw std::runtime_error("connect_over_cdp returned no browser");
    return browser;
  } catch (...) {
    std::throw_with_nested(domain::ChromeCdpUnavailableError(std::string(kConnectFailedPrefix) + endpoint.shown));
  }
}

automation::BrowserPtr connect(automation::Client& client, const automation::CdpEndpoint& endpoint,
                               std::optional<platform::ChildProcess>& launched, platform::Clock& clock) {
  auto browser = connect(client, endpoint);
  if (launched) attach::confirm_launched_browser(*browser, endpoint, *launched, clock);
  return browser;
}

automation::BrowserContextPtr first_or_new_context(automation::Browser& browser) {
  auto contexts = browser.contexts();
  if (!contexts.empty() && contexts.front()) return contexts.front();
  return browser.new_context();
}

}  // namespace frame
}  // namespace vorlane::amazon_rufus::services
