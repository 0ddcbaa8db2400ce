#include "platform/environment.hpp"

#include <stdexcept>

#include "platform/files.hpp"

namespace platform {
namespace {

std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto semicolon = list.find(';', start);
    std::string entry = list.substr(start, semicolon == std::string::npos ? std::string::npos : semicolon - start);
    // An entry may be quoted, as "C:\Program Files\x" often is.
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
    if (!entry.empty()) out.push_back(entry);
    if (semicolon == std::string::npos) return out;
    start = semicolon + 1;
  }
}

bool has_extension(const std::string& name) {
  const auto last_separator = name.find_last_of("\\/:");
  const auto dot = name.rfind('.');
  return dot != std::string::npos && (last_separator == std::string::npos || dot > last_separator) &&
         dot + 1 < name.size();
}

std::optional<std::filesystem::path> env_path(const char* name) {
  const auto value = get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return path_from_utf8(*value);
}

}  // namespace

std::optional<std::filesystem::path> user_config_directory() {
  if (auto config = env_path("XDG_CONFIG_HOME")) return config;
  try {
    return home_directory() / ".config";
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> local_app_data_directory() { return env_path("LOCALAPPDATA"); }

std::vector<std::string> windows_command_candidates(const std::string& name, const std::string& path,
                                                    const std::string& pathext) {
  if (name.empty()) return {};
  std::vector<std::string> names;
  if (has_extension(name)) {
    names.push_back(name);
  } else {
    std::vector<std::string> extensions = split_list(pathext);
    if (extensions.empty()) extensions = {".COM", ".EXE", ".BAT", ".CMD"};
    for (const auto& extension : extensions) names.push_back(name + extension);
  }
  if (name.find_first_of("\\/:") != std::string::npos) return names;

  std::vector<std::string> out;
  for (const auto& dir : split_list(path)) {
    const bool separated = dir.back() == '\\' || dir.back() == '/';
    for (const auto& file : names) out.push_back(separated ? dir + file : dir + "\\" + file);
  }
  return out;
}

}  // namespace platform
