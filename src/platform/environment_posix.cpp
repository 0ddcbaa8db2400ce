#include "platform/environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// The home directory of a password database entry; nullopt when there is none.
template <typename Lookup>
std::optional<std::string> passwd_home(Lookup lookup) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr) return std::nullopt;
    return std::string(result->pw_dir);
  }
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_directory() {
  if (auto home = get_env("HOME"); home && !home->empty()) return *home;
  const uid_t uid = ::getuid();
  auto home = passwd_home([uid](passwd* entry, char* buf, std::size_t size, passwd** result) {
    return ::getpwuid_r(uid, entry, buf, size, result);
  });
  if (!home || home->empty()) throw std::runtime_error("cannot determine the home directory: $HOME is unset and the user has no password entry");
  return *home;
}

// Like Python's os.path.expanduser: "~" and "~/..." take the home directory,
// "~name" and "~name/..." the home of that user from the password database;
// when a user is unknown the text stays as it is. Trailing "/" of the home are
// dropped before joining, and a result that would be empty is "/".
std::string expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const auto slash = path.find('/', 1);
  const std::size_t end = slash == std::string::npos ? path.size() : slash;

  std::string home;
  if (end == 1) {
    try {
      home = home_directory().string();
    } catch (const std::runtime_error&) {
      return path;
    }
  } else {
    const std::string name = path.substr(1, end - 1);
    auto found = passwd_home([&name](passwd* entry, char* buf, std::size_t size, passwd** result) {
      return ::getpwnam_r(name.c_str(), entry, buf, size, result);
    });
    if (!found) return path;
    home = *found;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  std::string result = home + path.substr(end);
  return result.empty() ? "/" : result;
}

std::optional<std::string> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return std::nullopt;
  }
  std::string search;
  if (auto path = get_env("PATH")) {
    search = *path;
  } else {
    // The system's default search path, as a shell would use with PATH unset.
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    if (size > 0) {
      std::string value(size, '\0');
      ::confstr(_CS_PATH, value.data(), size);
      value.resize(size - 1);
      search = value;
    } else {
      search = "/bin:/usr/bin";
    }
  }
  if (search.empty()) return std::nullopt;

  std::size_t start = 0;
  for (;;) {
    const auto colon = search.find(':', start);
    const std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry stands for the current directory, as in a shell.
    const std::string candidate = dir.empty() ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

}  // namespace platform
