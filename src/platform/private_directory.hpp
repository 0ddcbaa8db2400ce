#pragma once
#include <filesystem>

namespace platform {

// Creates one directory that only the current user may enter (mode 0700; on
// Windows a protected DACL giving full control to the user, SYSTEM and the
// Administrators, inherited by what is made inside). The parent must exist.
// False when something is there already, whatever its permissions; any other
// failure throws std::filesystem::filesystem_error.
bool create_private_directory(const std::filesystem::path& dir);

}  // namespace platform
