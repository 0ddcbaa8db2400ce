// Whether a running browser holds the owned profile.

#include <filesystem>
#include <optional>

#include "platform/env.hpp"
#include "platform/environment.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace vorlane::amazon_rufus::services::attach {

std::optional<int> profile_lock_holder(const std::filesystem::path& profile_dir, platform::Env& env) {
  // Chromium's lock: the link "SingletonLock" ("host-pid") on POSIX; on Windows
  // the file "lockfile", kept open for as long as the browser runs.
  return env.lock_holder(profile_dir / (platform::kIsWindows ? "lockfile" : "SingletonLock"));
}

}  // namespace vorlane::amazon_rufus::services::attach
