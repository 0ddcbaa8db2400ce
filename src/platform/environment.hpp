#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The variable's value, or nullopt when it is unset.
std::optional<std::string> get_env(const std::string& name);

// The user's home directory: $HOME, else the password database entry.
// Throws std::runtime_error when neither gives one.
std::filesystem::path home_directory();

// Expands a leading "~" or "~/" to the home directory; anything else is returned as is.
std::string expand_user(const std::string& path);

// Looks a command up on $PATH the way a shell would: a name with a "/" is
// tested as given; otherwise the first executable regular file in a $PATH entry.
std::optional<std::string> find_executable(const std::string& name);

}  // namespace platform
