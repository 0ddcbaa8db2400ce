#include "automation/automation.hpp"
#include "automation/cdp/client.hpp"

namespace automation {

ClientLoader default_client_loader() {
  return []() -> std::unique_ptr<Client> { return std::make_unique<cdp::CdpClient>(); };
}

}  // namespace automation
