#pragma once
// Real headless Chromium for end-to-end tests, started through the test wrapper
// (tests/support/chromium-test-wrapper) on a free debugging port with a fresh
// profile, and stopped by PID.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "automation/automation.hpp"
#include "automation/endpoint.hpp"

namespace vorlane_test {

// The endpoint of a CDP URL, as the service reads it from its options.
inline automation::CdpEndpoint endpoint_of(const std::string& cdp_url) {
  return automation::CdpEndpoint::parse(cdp_url);
}

// A browser the harness starts itself runs in its own process group, without the
// wrapper-recording variables below (a LaunchedBrowserWatch never sees it).
//
// The wrapper script: execs Chromium ($VORLANE_TEST_CHROMIUM or /usr/bin/chromium)
// adding --disable-gpu --disable-background-networking
// --disable-component-update --disable-sync --ignore-certificate-errors
// --host-resolver-rules="MAP * 127.0.0.1", --headless=new unless
// $VORLANE_TEST_HEADED is 1 (then the browser opens a window on $DISPLAY, e.g.
// under xvfb-run), and --no-sandbox as root. When
// $VORLANE_WRAPPER_ARGS_FILE is set, it first appends its own arguments there, one a line;
// when $VORLANE_WRAPPER_PID_FILE is set, it appends its PID (kept by exec) there;
// $VORLANE_WRAPPER_EXTRA_FLAGS (one flag a line) adds flags after the test flags.
// Headless Chromium blocks script-opened tabs (window.open without a gesture)
// unless started with --disable-popup-blocking.
std::filesystem::path chromium_wrapper_path();

// A flag for a test browser (TestBrowser extra_args, or a line of
// $VORLANE_WRAPPER_EXTRA_FLAGS) that sends connections to port 443 of every host
// to 127.0.0.1:`port`, so pages can use addresses without a port, as a person's
// browser does (https://www.amazon.com/...). Every other port still maps to
// itself on 127.0.0.1. Chromium keeps the last --host-resolver-rules it is given,
// so this one replaces the wrapper's (whose flag stays on the command line).
std::string default_https_port_flag(int port);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_port();

// A port on 127.0.0.1 held bound, not listening, while the object lives: a
// connection to it is refused, and no browser a parallel test starts can take it.
class ReservedPort {
 public:
  ReservedPort();
  int port() const { return port_; }
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::shared_ptr<void> socket_;  // the bound socket, closed with the last copy
  int port_ = 0;
};

class TestBrowser {
 public:
  struct Options {
    std::vector<std::string> extra_args;  // e.g. a start URL (about:blank is opened when none is given)
    std::chrono::milliseconds startup_timeout{20000};
  };
  // Starts the browser and waits until /json/version answers.
  TestBrowser();
  explicit TestBrowser(Options options);
  // Kills the process (by PID) if still running and removes the profile.
  ~TestBrowser();
  TestBrowser(const TestBrowser&) = delete;
  TestBrowser& operator=(const TestBrowser&) = delete;

  int port() const { return port_; }
  std::string cdp_url() const;  // http://127.0.0.1:PORT
  pid_t pid() const { return pid_; }
  const std::filesystem::path& profile_dir() const { return profile_dir_; }
  bool alive();
  // SIGKILL and reap.
  void kill_now();
  // Waits up to `timeout` for the process to exit by itself; true if it did.
  bool wait_for_exit(std::chrono::milliseconds timeout);

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path profile_dir_;
};

// Opens one tab at each of `urls` (after its DOMContentLoaded) through a client
// of its own, stopped before returning; the tabs stay. Headless Chromium takes
// only one start URL.
void open_tabs(const std::string& cdp_url, const std::vector<std::string>& urls);

// A tab that the test opens at `url` (any page of a local server) through a
// client of its own, with an alert() left open in it while the object lives:
// headless Chromium dismisses at once a dialog that no client watches, a
// person's browser keeps it. Once the alert is closed the page sends a beacon
// to kDialogClosedPath of its server, so a test can tell it stayed open.
class DialogTab {
 public:
  static constexpr const char* kDialogClosedPath = "/test/dialog-closed";
  DialogTab(const std::string& cdp_url, const std::string& url);
  // Stops the client; the tab stays.
  ~DialogTab();
  DialogTab(const DialogTab&) = delete;
  DialogTab& operator=(const DialogTab&) = delete;

 private:
  std::unique_ptr<automation::Client> client_;
};

// Waits until the browser at `cdp_url` holds a cookie named `name` (its
// Storage.getCookies, asked through a client of its own); false on time-out.
// A page's request that sets a cookie is answered before the jar has it.
bool wait_for_cookie(const std::string& cdp_url, const std::string& name,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// SIGKILL to that one process, not its group, as a crash ends it (under Wine
// through the Linux kill(1), returning once the process no longer runs).
void kill_process(pid_t pid);

// Waits until http://127.0.0.1:port/json/version answers; false on time-out.
bool wait_for_cdp_port(int port, std::chrono::milliseconds timeout);

// True while a process of that process group is running (zombies aside).
bool process_group_running(pid_t pgid);

// One blocking plain-HTTP GET to 127.0.0.1:port (Connection: close), e.g. for
// /json/list; nothing when the port does not answer in time.
struct LocalHttpAnswer {
  int status = 0;
  std::string body;
};
std::optional<LocalHttpAnswer> local_http_get(int port, const std::string& target,
                                              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// For browsers that the service itself launches through the wrapper: sets
// $VORLANE_WRAPPER_PID_FILE (and optionally $VORLANE_WRAPPER_ARGS_FILE) to
// files of its own for its lifetime, and on destruction kills (SIGKILL) every
// PID the wrapper wrote there that is still running, then restores the variables.
class LaunchedBrowserWatch {
 public:
  LaunchedBrowserWatch();
  ~LaunchedBrowserWatch();
  LaunchedBrowserWatch(const LaunchedBrowserWatch&) = delete;
  LaunchedBrowserWatch& operator=(const LaunchedBrowserWatch&) = delete;
  std::vector<pid_t> pids() const;                 // as written so far
  std::vector<std::string> recorded_args() const;  // the wrapper's arguments, one per entry
  bool any_alive() const;
  // Waits until every recorded PID has exited; false on time-out.
  bool wait_all_exited(std::chrono::milliseconds timeout) const;
  void kill_all();

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_pid_file_;
  std::optional<std::string> old_args_file_;
};

}  // namespace vorlane_test
