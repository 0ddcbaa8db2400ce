#pragma once
// A call that launched a browser and fails (or is interrupted) before its
// cleanup rule is in force leaves that browser running: a person may be about
// to log in to it. Its error says so, keeping its own type and cause.

#include <string>
#include <utility>

#include "automation/endpoint.hpp"
#include "platform/process.hpp"

namespace vorlane::amazon_rufus::services::attach {

// The browser an error leaves running, as the command line tells it.
class LeftRunningNotice {
 public:
  LeftRunningNotice(int pid, std::string cdp_url) : pid_(pid), cdp_url_(std::move(cdp_url)) {}
  virtual ~LeftRunningNotice() = default;
  int pid() const { return pid_; }
  const std::string& cdp_url() const { return cdp_url_; }
  // "本次启动的浏览器（进程 N）仍在运行，CDP 端点 URL；下一条命令会连接到它。"
  std::string text() const;

 private:
  int pid_;
  std::string cdp_url_;
};

// `Error` as it was thrown, marked with the browser it leaves running.
template <typename Error>
class LeftRunning : public Error, public LeftRunningNotice {
 public:
  LeftRunning(const Error& error, int pid, std::string cdp_url)
      : Error(error), LeftRunningNotice(pid, std::move(cdp_url)) {}
};

// Inside a catch block: rethrows the error in flight marked with `launched`,
// unless that process has exited already (then unchanged). An interruption
// becomes an interruption error, the error it unwound as its cause.
[[noreturn]] void rethrow_leaving_running(platform::ChildProcess& launched, const automation::CdpEndpoint& endpoint);

}  // namespace vorlane::amazon_rufus::services::attach
