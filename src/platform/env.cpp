#include "platform/env.hpp"

#include "platform/environment.hpp"
#include "platform/file_lock.hpp"

namespace platform {

ChildProcess SystemEnv::start_process(const std::vector<std::string>& argv) { return platform::start_process(argv); }

HttpResponse SystemEnv::http_get(const std::string& url, std::chrono::milliseconds timeout, bool read_body,
                                 std::chrono::milliseconds body_timeout) {
  return platform::http_get(url, timeout, read_body, body_timeout);
}

std::optional<std::string> SystemEnv::get_env(const std::string& name) { return platform::get_env(name); }

std::filesystem::path SystemEnv::home_directory() { return platform::home_directory(); }

void SystemEnv::write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                      const AtomicWriteOptions& options) {
  platform::write_file_atomically(path, content, options);
}

std::optional<int> SystemEnv::lock_holder(const std::filesystem::path& lock) { return platform::lock_holder(lock); }

Env& system_env() {
  static SystemEnv env;
  return env;
}

}  // namespace platform
