#pragma once
// Who holds a lock that a running program keeps on a folder of its own.

#include <filesystem>
#include <optional>

namespace platform {

// The live process on this host that holds `lock`, nothing for no lock, a
// stale one or another host's.
// POSIX: `lock` is a symbolic link to "host-pid" (made and removed by its
// holder); a holder that is gone, or exited and not yet reaped, holds nothing.
// Windows: `lock` is a file its holder keeps open without sharing its
// deletion; the holder's id is 0 when the system names no process.
std::optional<int> lock_holder(const std::filesystem::path& lock);

}  // namespace platform
