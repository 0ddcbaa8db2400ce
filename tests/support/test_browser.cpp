#include "support/test_browser.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"
#include "support/test_browser_platform.hpp"

namespace vorlane_test {
namespace {

using namespace browser_detail;
using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(25);

const char* kPidFileVar = "VORLANE_WRAPPER_PID_FILE";
const char* kArgsFileVar = "VORLANE_WRAPPER_ARGS_FILE";

// The wrapper adds this flag to every browser it starts; a PID whose command line
// lacks it, and is not the wrapper itself just before its exec, is not (or no
// longer) a test browser and is never signalled.
const char* kWrapperMark = "--host-resolver-rules=MAP * 127.0.0.1";
const char* kWrapperName = "chromium-test-wrapper";

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The state letter and process group from /proc/PID/stat; nothing when gone.
std::optional<std::pair<char, pid_t>> proc_state(pid_t pid) {
  const std::string content = read_proc_file(std::to_string(pid) + "/stat");
  auto paren = content.rfind(')');
  if (paren == std::string::npos || paren + 2 >= content.size()) return std::nullopt;
  // After ") ": state, ppid, pgrp.
  char state = content[paren + 2];
  long ppid = 0, pgrp = 0;
  if (std::sscanf(content.c_str() + paren + 3, "%ld %ld", &ppid, &pgrp) != 2) return std::nullopt;
  return std::pair{state, static_cast<pid_t>(pgrp)};
}

bool running(char state) { return state != 'Z' && state != 'X'; }

// True once no process of the group is still running. Zombies do not count:
// orphaned helpers wait for init to reap them, which can take seconds here.
bool wait_group_gone(pid_t pgid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    bool any = false;
    if (group_may_exist(pgid)) {
      for (pid_t pid : proc_pids()) {
        auto st = proc_state(pid);
        if (st && st->second == pgid && running(st->first)) {
          any = true;
          break;
        }
      }
    }
    if (!any) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

// Running, not a zombie, and started by the wrapper.
bool is_live_test_browser(pid_t pid) {
  if (pid <= 0) return false;
  auto st = proc_state(pid);
  if (!st || !running(st->first)) return false;
  const std::string cmdline = read_proc_file(std::to_string(pid) + "/cmdline");
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    const std::string_view arg(cmdline.data() + start, end - start);
    if (arg == kWrapperMark) return true;
    // Still the wrapper script, about to exec the browser.
    if (arg.size() >= std::strlen(kWrapperName) && arg.substr(arg.size() - std::strlen(kWrapperName)) == kWrapperName)
      return true;
    start = end + 1;
  }
  return false;
}

// Not yet gone: a live test browser, or a process still tearing itself down
// (its memory, and so its command line, already given back; not yet a zombie).
bool not_yet_exited(pid_t pid) {
  if (is_live_test_browser(pid)) return true;
  auto st = proc_state(pid);
  return st && running(st->first) && read_proc_file(std::to_string(pid) + "/cmdline").empty();
}

}  // namespace

namespace browser_detail {

std::optional<LocalHttpAnswer> parse_local_http_answer(const std::string& raw, bool ended) {
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return std::nullopt;
  std::string head = raw.substr(0, head_end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::optional<size_t> total;
  if (auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos)
    total = head_end + 4 + std::stoul(head.substr(cl + 17));
  if (total ? raw.size() < *total : !ended) return std::nullopt;
  LocalHttpAnswer answer;
  answer.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  answer.body = raw.substr(head_end + 4, total ? *total - head_end - 4 : std::string::npos);
  return answer;
}

}  // namespace browser_detail

bool process_group_running(pid_t pgid) { return !wait_group_gone(pgid, std::chrono::milliseconds(0)); }


std::string default_https_port_flag(int port) {
  return "--host-resolver-rules=MAP *:443 127.0.0.1:" + std::to_string(port) + ", MAP * 127.0.0.1";
}

void open_tabs(const std::string& cdp_url, const std::vector<std::string>& urls) {
  auto client = automation::default_client_loader()();
  client->start();
  auto context = client->connect_over_cdp(automation::CdpEndpoint::parse(cdp_url))->contexts().at(0);
  for (const auto& url : urls) context->new_page()->goto_url(url);
  client->stop();
}

DialogTab::DialogTab(const std::string& cdp_url, const std::string& url)
    : client_(automation::default_client_loader()()) {
  client_->start();
  auto page = client_->connect_over_cdp(automation::CdpEndpoint::parse(cdp_url))->contexts().at(0)->new_page();
  page->goto_url(url);  // also sets up the page events that keep the dialog open
  // Appended, not `std::string(...) + ...`: GCC 12 takes the move out of that
  // temporary for an overflow (a false positive of its -Wstringop-overflow).
  std::string script = "() => { setTimeout(() => { alert('held'); navigator.sendBeacon('";
  script += kDialogClosedPath;
  script += "'); }, 0); return 0; }";
  page->evaluate(script);
  // Open once a script cannot run: the client knows the dialog, or the tab does not answer.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    try {
      page->evaluate("() => 0", {.timeout = std::chrono::milliseconds(2000)});
    } catch (const automation::TimeoutError&) {
      return;
    }
    if (Clock::now() >= deadline) throw std::runtime_error("the alert in the test tab did not open");
    page->wait_for_timeout(kPoll);
  }
}

DialogTab::~DialogTab() { client_->stop(); }

bool wait_for_cookie(const std::string& cdp_url, const std::string& name, std::chrono::milliseconds timeout) {
  auto client = automation::default_client_loader()();
  client->start();
  const auto deadline = Clock::now() + timeout;
  bool found = false;
  try {
    auto session = client->connect_over_cdp(automation::CdpEndpoint::parse(cdp_url))->new_browser_cdp_session();
    while (!found) {
      for (const auto& cookie : session->send("Storage.getCookies").value("cookies", automation::Json::array()))
        found = found || cookie.value("name", "") == name;
      if (found || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(kPoll);
    }
  } catch (...) {
    client->stop();
    throw;
  }
  client->stop();
  return found;
}

bool wait_for_cdp_port(int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto answer = local_http_get(port, "/json/version", std::chrono::milliseconds(2000));
    if (answer && answer->status == 200 && answer->body.find("webSocketDebuggerUrl") != std::string::npos)
      return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

TestBrowser::TestBrowser() : TestBrowser(Options{}) {}

TestBrowser::TestBrowser(Options options) {
  bool has_url = false;
  for (const auto& a : options.extra_args)
    if (!a.empty() && a.front() != '-') has_url = true;
  // A port taken between free_port() and the browser's bind makes the start
  // fail; a fresh port on the next try avoids that rare race.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_port();
    profile_dir_ = make_temp_dir("vorlane-browser");
    std::vector<std::string> args{chromium_wrapper_path().string(),
                                  "--remote-debugging-port=" + std::to_string(port_),
                                  "--user-data-dir=" + profile_dir_.string(), "--no-first-run",
                                  "--no-default-browser-check"};
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    if (!has_url) args.push_back("about:blank");
    pid_ = spawn(args);
    reaped_ = false;

    auto deadline = Clock::now() + options.startup_timeout;
    bool up = false;
    while (!up && alive() && Clock::now() < deadline) {
      up = wait_for_cdp_port(port_, std::chrono::milliseconds(100));
    }
    if (up) return;
    kill_now();
    remove_test_tree(profile_dir_);
    if (Clock::now() >= deadline) break;  // a hang, not a port race
  }
  throw std::runtime_error("test browser did not start (wrapper " + chromium_wrapper_path().string() + ")");
}

TestBrowser::~TestBrowser() {
  kill_now();
  remove_test_tree(profile_dir_);
}

std::string TestBrowser::cdp_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool TestBrowser::alive() {
  if (reaped_ || pid_ <= 0) return false;
  if (has_exited(pid_)) reaped_ = true;
  return !reaped_;
}

void TestBrowser::kill_now() {
  if (pid_ <= 0) return;
  // The group is ours (made at spawn), so its helpers go too; then the leader is reaped.
  if (reaped_) send_kill(-pid_);
  else kill_and_reap(pid_);
  reaped_ = true;
  wait_group_gone(pid_, std::chrono::milliseconds(5000));
}

bool TestBrowser::wait_for_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (alive()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

LaunchedBrowserWatch::LaunchedBrowserWatch() : dir_(make_temp_dir("vorlane-watch")) {
  if (const char* v = std::getenv(kPidFileVar)) old_pid_file_ = v;
  if (const char* v = std::getenv(kArgsFileVar)) old_args_file_ = v;
  set_env(kPidFileVar, (dir_ / "pids").string());
  set_env(kArgsFileVar, (dir_ / "args").string());
}

LaunchedBrowserWatch::~LaunchedBrowserWatch() {
  kill_all();
  set_env(kPidFileVar, old_pid_file_);
  set_env(kArgsFileVar, old_args_file_);
  remove_test_tree(dir_);
}

std::vector<pid_t> LaunchedBrowserWatch::pids() const {
  std::vector<pid_t> out;
  for (const auto& line : read_lines(dir_ / "pids")) {
    try {
      out.push_back(static_cast<pid_t>(std::stol(line)));
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::vector<std::string> LaunchedBrowserWatch::recorded_args() const { return read_lines(dir_ / "args"); }

bool LaunchedBrowserWatch::any_alive() const {
  for (pid_t pid : pids())
    if (is_live_test_browser(pid)) return true;
  return false;
}

bool LaunchedBrowserWatch::wait_all_exited(std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  const auto any_left = [this] {
    for (pid_t pid : pids())
      if (not_yet_exited(pid)) return true;
    return false;
  };
  while (any_left()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

void LaunchedBrowserWatch::kill_all() {
  // Again until none runs: a wrapper caught in the middle of its exec is not
  // recognisable as ours for that moment and is killed on the next round.
  // The service reaps its own children; here it is enough that they stopped running.
  const auto deadline = Clock::now() + std::chrono::milliseconds(5000);
  for (;;) {
    for (pid_t pid : pids()) {
      if (!is_live_test_browser(pid)) continue;
      // A browser started as the leader of its own group takes its helpers along.
      if (auto st = proc_state(pid); st && st->second == pid) send_kill(-pid);
      send_kill(pid);
    }
    if (!any_alive() || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace vorlane_test
