#include "automation/automation.hpp"
#include "automation/cdp/client.hpp"

namespace automation {

EndpointLook Client::look_at_endpoint(const CdpEndpoint&, std::chrono::milliseconds, const ConnectOptions&) {
  throw std::logic_error("this automation client cannot look at an endpoint by itself");
}

std::unique_ptr<CdpSession> Client::open_read_only_session(const CdpEndpoint&, std::chrono::milliseconds) {
  throw std::logic_error("this automation client has no read-only session");
}

ClientLoader default_client_loader() {
  return []() -> std::unique_ptr<Client> { return std::make_unique<cdp::CdpClient>(); };
}

}  // namespace automation
