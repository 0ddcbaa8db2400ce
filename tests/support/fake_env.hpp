#pragma once
// An operating system for unit tests: the fake clock's time, HTTP answered by
// the test, programs "started" without anything running, variables, locks and
// atomic writes kept in memory. Only the home folder is real (the test's own),
// for what the service makes in it.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/child_tracker.hpp"
#include "platform/env.hpp"
#include "support/fake_clock.hpp"

namespace vorlane_test {

// One started program. It runs until it is stopped or killed, or until the
// test sets its exit.
struct FakeProgram {
  std::vector<std::string> argv;
  int pid = 0;
  std::optional<platform::ExitStatus> exit;
  int stops = 0;
  int kills = 0;
  bool ignores_stop = false;  // a stop request leaves it running
};

class FakeEnv final : public platform::Env {
 public:
  explicit FakeEnv(FakeClock& clock, std::filesystem::path home = {}) : clock_(clock), home_(std::move(home)) {}

  double monotonic_seconds() override { return clock_.monotonic_seconds(); }
  std::int64_t wall_clock_ms() override { return clock_.wall_clock_ms(); }
  void sleep_seconds(double seconds) override { clock_.sleep_seconds(seconds); }

  // --- HTTP: every GET goes to `http`; without one it is refused, as by a port nobody listens on.
  std::function<platform::HttpResponse(const std::string& url)> http;
  std::vector<std::string> gets;  // the URLs asked for, in order

  // A browser's DevTools endpoint at `cdp_url`: its /json/version answers,
  // with 503 while `*busy` (when given) counts down; any other URL is refused.
  void serve_devtools(const std::string& cdp_url, int* busy = nullptr) {
    http = [version = cdp_url + "/json/version", busy](const std::string& url) {
      if (url != version) throw refused(url);
      const bool unready = busy && (*busy)-- > 0;
      return platform::HttpResponse{.status = unready ? 503 : 200, .body = R"({"Browser":"Fake/1.0"})"};
    };
  }

  platform::HttpResponse http_get(const std::string& url, std::chrono::milliseconds, bool read_body,
                                  std::chrono::milliseconds) override {
    gets.push_back(url);
    if (!http) throw refused(url);
    auto answer = http(url);
    if (!read_body) answer.body.clear();
    return answer;
  }

  // --- processes
  std::vector<std::shared_ptr<FakeProgram>> started;
  std::exception_ptr start_error;                // thrown by the next starts instead
  std::function<void(FakeProgram&)> on_start;  // e.g. to make it exit at once
  // The id the next program started gets.
  int upcoming_pid() const { return next_pid_; }

  platform::ChildProcess start_process(const std::vector<std::string>& argv) override {
    if (start_error) std::rethrow_exception(start_error);
    auto program = std::make_shared<FakeProgram>(FakeProgram{.argv = argv, .pid = next_pid_++});
    started.push_back(program);
    if (on_start) on_start(*program);
    return platform::ChildProcess(std::make_unique<Child>(program));
  }

  // --- environment: only what `variables` holds is set
  std::map<std::string, std::string> variables;
  std::optional<std::string> get_env(const std::string& name) override {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  }
  std::filesystem::path home_directory() override {
    if (home_.empty()) throw std::runtime_error("cannot determine the home directory");
    return home_;
  }

  // --- files: written whole into `written`, nothing on disk
  std::map<std::filesystem::path, std::string> written;
  void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                             const platform::AtomicWriteOptions&) override {
    written[path] = std::string(content);
  }

  // --- locks: who holds each lock path
  std::map<std::filesystem::path, int> locks;
  std::optional<int> lock_holder(const std::filesystem::path& lock) override {
    const auto found = locks.find(lock);
    if (found == locks.end()) return std::nullopt;
    return found->second;
  }

 private:
  static platform::HttpRequestError refused(const std::string& url) {
    return platform::HttpRequestError("connection refused", std::make_error_code(std::errc::connection_refused), url);
  }

  class Child final : public platform::ForeignChild {
   public:
    explicit Child(std::shared_ptr<FakeProgram> program) : program_(std::move(program)) {}
    int pid() const override { return program_->pid; }
    std::optional<platform::ExitStatus> poll() override { return program_->exit; }
    void stop() override {
      ++program_->stops;
      if (!program_->exit && !program_->ignores_stop) program_->exit = platform::ExitStatus{.signaled = true, .number = 15};
    }
    void kill() override {
      ++program_->kills;
      if (!program_->exit) program_->exit = platform::ExitStatus{.signaled = true, .number = 9};
    }

   private:
    std::shared_ptr<FakeProgram> program_;
  };

  FakeClock& clock_;
  std::filesystem::path home_;
  int next_pid_ = 4001;
};

}  // namespace vorlane_test
