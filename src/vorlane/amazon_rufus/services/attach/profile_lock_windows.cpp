// Whether a running browser holds the owned profile: on Windows the browser
// keeps the file "lockfile" in it open, without sharing its deletion, for as
// long as it runs; a file left by a browser that is gone holds nothing.

#include <filesystem>
#include <optional>

#include "platform/file_tree.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace vorlane::amazon_rufus::services::attach {

std::optional<pid_t> profile_lock_holder(const std::filesystem::path& profile_dir) {
  const auto holder = platform::file_held_open(profile_dir / "lockfile");
  if (!holder) return std::nullopt;
  // Held, but the system named no process (its Restart Manager unavailable): 0.
  return static_cast<pid_t>(holder->process_id.value_or(0));
}

}  // namespace vorlane::amazon_rufus::services::attach
