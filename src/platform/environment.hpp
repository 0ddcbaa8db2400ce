#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Whether the program is built for Windows: its paths, shells and file locks.
#ifdef _WIN32
inline constexpr bool kIsWindows = true;
#else
inline constexpr bool kIsWindows = false;
#endif

// The variable's value, or nullopt when it is unset.
std::optional<std::string> get_env(const std::string& name);

// The user's home directory: $HOME, else the password database entry
// (Windows: %USERPROFILE%, else the profile folder the system knows).
// Throws std::runtime_error when neither gives one.
std::filesystem::path home_directory();

// Where the user's programs keep their settings: $XDG_CONFIG_HOME when set and
// not empty, else ".config" in the home directory; nothing when neither is known.
std::optional<std::filesystem::path> user_config_directory();

// %LOCALAPPDATA% when set and not empty: where Windows programs keep per-user data.
std::optional<std::filesystem::path> local_app_data_directory();

// Expands a leading "~" or "~/" (on Windows also "~" and a backslash) to the home directory;
// anything else is returned as is.
std::string expand_user(const std::string& path);

// Looks a command up on $PATH the way a shell would: a name with a "/" is
// tested as given; otherwise the first executable regular file in a $PATH entry.
// Windows: the first regular file of windows_command_candidates(name, %PATH%, %PATHEXT%).
std::optional<std::string> find_executable(const std::string& name);


// The files a Windows command search tries for `name`, in order: a name with a
// directory part (a "\", "/" or drive) as given, else in each entry of `path`
// (";"-separated, quotes around an entry dropped, empty entries skipped; never
// the current directory). A name without an extension gets each of `pathext`'s
// (";"-separated; ".COM;.EXE;.BAT;.CMD" when empty); one with an extension is
// tried as it is.
std::vector<std::string> windows_command_candidates(const std::string& name, const std::string& path,
                                                    const std::string& pathext);

}  // namespace platform
