#include <stdexcept>

#include "automation/automation.hpp"

namespace automation {

// Replaced by the CDP client when it lands.
ClientLoader default_client_loader() {
  return []() -> std::unique_ptr<Client> { throw std::runtime_error("the CDP automation client is not built yet"); };
}

}  // namespace automation
