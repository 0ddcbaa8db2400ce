#include "support/test_browser.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/unique_fd.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace vorlane_test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(25);

const char* kPidFileVar = "VORLANE_WRAPPER_PID_FILE";
const char* kArgsFileVar = "VORLANE_WRAPPER_ARGS_FILE";

// The wrapper adds this flag to every browser it starts; a PID whose command line
// lacks it, and is not the wrapper itself just before its exec, is not (or no
// longer) a test browser and is never signalled.
const char* kWrapperMark = "--host-resolver-rules=MAP * 127.0.0.1";
const char* kWrapperName = "chromium-test-wrapper";

// A /proc file read with plain read(2): the process may exit while it is read,
// and the stream library throws from inside its buffer on such a read error.
std::string read_proc_file(const std::string& path) {
  std::string content;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return content;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<std::size_t>(n));
  return content;
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<std::pair<char, pid_t>> proc_state(pid_t pid);
bool running(char state);

// Running, not a zombie, and started by the wrapper.
bool is_live_test_browser(pid_t pid) {
  if (pid <= 0) return false;
  auto st = proc_state(pid);
  if (!st || !running(st->first)) return false;
  const std::string cmdline = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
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

// The environment for a browser the harness starts itself: without the
// wrapper-recording variables, so a LaunchedBrowserWatch never sees (and
// never kills) it.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind(std::string(kPidFileVar) + "=", 0) == 0) continue;
    if (entry.rfind(std::string(kArgsFileVar) + "=", 0) == 0) continue;
    env.push_back(std::move(entry));
  }
  return env;
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env_strings = child_environment();
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so the browser and every helper process it starts
  // can be stopped together, and only those.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + args[0]);
  return pid;
}

// The state letter and process group from /proc/PID/stat; nothing when gone.
std::optional<std::pair<char, pid_t>> proc_state(pid_t pid) {
  const std::string content = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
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
    if (::kill(-pgid, 0) == 0) {
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        auto st = proc_state(static_cast<pid_t>(std::stol(name)));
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

}  // namespace

std::filesystem::path chromium_wrapper_path() {
  return std::filesystem::path(VORLANE_SOURCE_DIR) / "tests" / "support" / "chromium-test-wrapper";
}

bool process_group_running(pid_t pgid) { return !wait_group_gone(pgid, std::chrono::milliseconds(0)); }

namespace {

// Binds `fd` to a port the system picks on 127.0.0.1 and returns the port.
int bind_loopback(int fd) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::generic_category(), "bind");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::system_error(errno, std::generic_category(), "getsockname");
  return ntohs(addr.sin_port);
}

}  // namespace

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
  page->evaluate(std::string("() => { setTimeout(() => { alert('held'); navigator.sendBeacon('") +
                 kDialogClosedPath + "'); }, 0); return 0; }");
  page->wait_for_timeout(std::chrono::milliseconds(300));
}

DialogTab::~DialogTab() { client_->stop(); }

int free_port() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  return bind_loopback(fd.get());
}

ReservedPort::ReservedPort()
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bind_loopback(fd_.get())) {}

std::optional<LocalHttpAnswer> local_http_get(int port, const std::string& target,
                                              std::chrono::milliseconds timeout) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  // The DevTools server may keep the connection open: read by Content-Length.
  std::string raw;
  char buf[4096];
  std::optional<size_t> total;
  while (!total || raw.size() < *total) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
    auto head_end = raw.find("\r\n\r\n");
    if (!total && head_end != std::string::npos) {
      std::string head = raw.substr(0, head_end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos) total = head_end + 4 + std::stoul(head.substr(cl + 17));
    }
  }
  auto head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return std::nullopt;
  if (total && raw.size() < *total) return std::nullopt;
  LocalHttpAnswer answer;
  answer.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  answer.body = raw.substr(head_end + 4);
  return answer;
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
    std::error_code ec;
    std::filesystem::remove_all(profile_dir_, ec);
    if (Clock::now() >= deadline) break;  // a hang, not a port race
  }
  throw std::runtime_error("test browser did not start (wrapper " + chromium_wrapper_path().string() + ")");
}

TestBrowser::~TestBrowser() {
  kill_now();
  std::error_code ec;
  for (int i = 0; i < 20; ++i) {
    std::filesystem::remove_all(profile_dir_, ec);
    if (!ec && !std::filesystem::exists(profile_dir_, ec)) break;
    std::this_thread::sleep_for(kPoll);
  }
}

std::string TestBrowser::cdp_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool TestBrowser::alive() {
  if (reaped_ || pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    return false;
  }
  return true;
}

void TestBrowser::kill_now() {
  if (pid_ <= 0) return;
  // The group is ours (made at spawn), so its helpers go too; then the leader is reaped.
  ::kill(-pid_, SIGKILL);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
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
  setenv(kPidFileVar, (dir_ / "pids").c_str(), 1);
  setenv(kArgsFileVar, (dir_ / "args").c_str(), 1);
}

LaunchedBrowserWatch::~LaunchedBrowserWatch() {
  kill_all();
  if (old_pid_file_) setenv(kPidFileVar, old_pid_file_->c_str(), 1);
  else unsetenv(kPidFileVar);
  if (old_args_file_) setenv(kArgsFileVar, old_args_file_->c_str(), 1);
  else unsetenv(kArgsFileVar);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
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
  while (any_alive()) {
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
      if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    if (!any_alive() || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace vorlane_test
