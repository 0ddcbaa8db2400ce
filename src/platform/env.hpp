#pragma once
// The operating system as the service reaches it, behind one object: the
// system's own by default (system_env), doubles in the tests. It is the clock
// too, so whatever only waits takes a Clock and any Env serves.
//
// Each member is the free function of the header named beside it, which the
// system's Env calls; the contracts are written there.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"

namespace platform {

class Env : public Clock {
 public:
  // process.hpp: start_process.
  virtual ChildProcess start_process(const std::vector<std::string>& argv) = 0;
  // http.hpp: http_get.
  virtual HttpResponse http_get(const std::string& url, std::chrono::milliseconds timeout, bool read_body,
                                std::chrono::milliseconds body_timeout) = 0;
  // environment.hpp: get_env, home_directory.
  virtual std::optional<std::string> get_env(const std::string& name) = 0;
  virtual std::filesystem::path home_directory() = 0;
  // atomic_write.hpp: write_file_atomically.
  virtual void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                     const AtomicWriteOptions& options) = 0;
  // file_lock.hpp: lock_holder.
  virtual std::optional<int> lock_holder(const std::filesystem::path& lock) = 0;
};

// The operating system itself. Built with a clock, it waits and reads the
// time through that one instead of the real clock, and touches the system
// for all the rest.
class SystemEnv : public Env {
 public:
  explicit SystemEnv(Clock& clock = real_clock()) : clock_(clock) {}

  double monotonic_seconds() override { return clock_.monotonic_seconds(); }
  std::int64_t wall_clock_ms() override { return clock_.wall_clock_ms(); }
  void sleep_seconds(double seconds) override { clock_.sleep_seconds(seconds); }

  ChildProcess start_process(const std::vector<std::string>& argv) override;
  HttpResponse http_get(const std::string& url, std::chrono::milliseconds timeout, bool read_body,
                        std::chrono::milliseconds body_timeout) override;
  std::optional<std::string> get_env(const std::string& name) override;
  std::filesystem::path home_directory() override;
  void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                             const AtomicWriteOptions& options) override;
  std::optional<int> lock_holder(const std::filesystem::path& lock) override;

 private:
  Clock& clock_;
};

// The system's Env on the real clock.
Env& system_env();

}  // namespace platform
