#include "platform/file_lock.hpp"

#include "platform/file_tree.hpp"

namespace platform {

std::optional<int> lock_holder(const std::filesystem::path& lock) {
  const auto holder = file_held_open(lock);
  if (!holder) return std::nullopt;
  // Held, but the system named no process (its Restart Manager unavailable).
  return static_cast<int>(holder->process_id.value_or(0));
}

}  // namespace platform
