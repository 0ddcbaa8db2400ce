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
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/unique_fd.hpp"
#include "support/test_browser_platform.hpp"

extern char** environ;

namespace vorlane_test {
namespace browser_detail {
namespace {

const char* kPidFileVar = "VORLANE_WRAPPER_PID_FILE";
const char* kArgsFileVar = "VORLANE_WRAPPER_ARGS_FILE";

}  // namespace

// A /proc file read with plain read(2): the process may exit while it is read,
// and the stream library throws from inside its buffer on such a read error.
std::string read_proc_file(const std::string& relative) {
  std::string content;
  platform::UniqueFd fd(::open(("/proc/" + relative).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return content;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<std::size_t>(n));
  return content;
}

// The environment for a browser the harness starts itself: without the
// wrapper-recording variables, so a LaunchedBrowserWatch never sees (and
// never kills) it.
namespace {

// "NAME=..." for that NAME.
bool sets_variable(std::string_view entry, std::string_view name) {
  return entry.starts_with(name) && entry.substr(name.size()).starts_with('=');
}

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (sets_variable(entry, kPidFileVar) || sets_variable(entry, kArgsFileVar)) continue;
    env.push_back(std::move(entry));
  }
  return env;
}

}  // namespace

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

bool has_exited(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void send_kill(pid_t target) { ::kill(target, SIGKILL); }

std::vector<pid_t> proc_pids() {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

bool group_may_exist(pid_t pgid) { return ::kill(-pgid, 0) == 0; }

}  // namespace browser_detail

std::filesystem::path chromium_wrapper_path() {
  return std::filesystem::path(VORLANE_SOURCE_DIR) / "tests" / "support" / "chromium-test-wrapper";
}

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

int free_port() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  return bind_loopback(fd.get());
}

ReservedPort::ReservedPort() {
  auto fd = std::make_shared<platform::UniqueFd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  port_ = bind_loopback(fd->get());
  socket_ = fd;
}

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
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) != 0;) {
    if (n < 0) return std::nullopt;
    raw.append(buf, static_cast<size_t>(n));
    if (auto answer = browser_detail::parse_local_http_answer(raw, false)) return answer;
  }
  return browser_detail::parse_local_http_answer(raw, true);
}

void kill_process(pid_t pid) { ::kill(pid, SIGKILL); }

}  // namespace vorlane_test
