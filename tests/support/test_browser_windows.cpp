// The test browser's platform part on Windows, as run under Wine: the browser
// is Linux Chromium, started through wine-chromium-test-wrapper (Wine starts
// Linux programs too). Wine gives such a child no PID or handle of use, so the
// wrapper writes its Linux PID to a file; the process is watched through
// Z:\proc and stopped with the Linux kill(1) (windows_host.hpp).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/temp_home.hpp"
#include "support/test_browser.hpp"
#include "support/test_browser_platform.hpp"
#include "support/windows_host.hpp"

namespace vorlane_test {
namespace browser_detail {
namespace {

using windows_detail::start_unwaited;
using windows_detail::wide;

const wchar_t* kPidFileVar = L"VORLANE_WRAPPER_PID_FILE";
const wchar_t* kArgsFileVar = L"VORLANE_WRAPPER_ARGS_FILE";
const wchar_t* kOwnGroupVar = L"VORLANE_WRAPPER_OWN_GROUP";
const char* kProcRoot = "Z:\\proc\\";

// This process's environment without the LaunchedBrowserWatch variables, with
// the wrapper told to write its PID to `pid_file` and to lead a group.
std::wstring child_environment(const std::filesystem::path& pid_file) {
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* e = strings; *e; e += wcslen(e) + 1) {
    const std::wstring entry(e);
    auto starts = [&](const wchar_t* name) { return entry.rfind(std::wstring(name) + L"=", 0) == 0; };
    if (starts(kPidFileVar) || starts(kArgsFileVar) || starts(kOwnGroupVar)) continue;
    block += entry;
    block.push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& entry : {std::wstring(kPidFileVar) + L"=" + pid_file.wstring(), std::wstring(kOwnGroupVar) + L"=1"}) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

std::string read_proc_file(const std::string& relative) { return windows_detail::read_linux_proc(relative); }

pid_t spawn(const std::vector<std::string>& args) {
  const auto dir = make_temp_dir("vorlane-spawn");
  const auto pid_file = dir / "pid";
  std::vector<std::wstring> wide_args;
  for (const auto& a : args) wide_args.push_back(wide(a));
  start_unwaited(wide_args, child_environment(pid_file).c_str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t pid = -1;
  while (pid <= 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(pid_file);
    long value = 0;
    if (in >> value) pid = static_cast<pid_t>(value);
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (pid <= 0) throw std::runtime_error("the test browser wrapper did not write its PID: " + args.at(0));
  return pid;
}

bool has_exited(pid_t pid) { return windows_detail::linux_process_ended(pid); }

void send_kill(pid_t target) { windows_detail::linux_kill(L"-KILL", target); }

// The Linux parent reaps it; here it is enough that it no longer runs.
void kill_and_reap(pid_t pid) {
  send_kill(-pid);
  send_kill(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!has_exited(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::vector<pid_t> proc_pids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(kProcRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

bool group_may_exist(pid_t) { return true; }

}  // namespace browser_detail

std::filesystem::path chromium_wrapper_path() {
  return std::filesystem::path(VORLANE_SOURCE_DIR) / "tests" / "support" / "wine-chromium-test-wrapper";
}

namespace {

struct WinsockUser {
  WinsockUser() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};

// A socket bound to a port the system picks on 127.0.0.1, and that port.
std::pair<std::shared_ptr<void>, int> bound_loopback_socket() {
  static WinsockUser winsock;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::system_error(WSAGetLastError(), std::system_category(), "socket");
  std::shared_ptr<void> holder(reinterpret_cast<void*>(s), [](void* p) { ::closesocket(reinterpret_cast<SOCKET>(p)); });
  // Without it Windows lets another socket take the same port with SO_REUSEADDR.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(WSAGetLastError(), std::system_category(), "bind");
  int len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::system_error(WSAGetLastError(), std::system_category(), "getsockname");
  return {holder, ntohs(addr.sin_port)};
}

}  // namespace

int free_port() { return bound_loopback_socket().second; }

ReservedPort::ReservedPort() { std::tie(socket_, port_) = bound_loopback_socket(); }

std::optional<LocalHttpAnswer> local_http_get(int port, const std::string& target, std::chrono::milliseconds timeout) {
  static WinsockUser winsock;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return std::nullopt;
  std::shared_ptr<void> holder(reinterpret_cast<void*>(s), [](void* p) { ::closesocket(reinterpret_cast<SOCKET>(p)); });
  const DWORD ms = static_cast<DWORD>(timeout.count());
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (::send(s, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size()))
    return std::nullopt;
  std::string raw;
  char buf[4096];
  for (int n; (n = ::recv(s, buf, sizeof buf, 0)) != 0;) {
    if (n < 0) return std::nullopt;
    raw.append(buf, static_cast<size_t>(n));
    if (auto answer = browser_detail::parse_local_http_answer(raw, false)) return answer;
  }
  return browser_detail::parse_local_http_answer(raw, true);
}

void kill_process(pid_t pid) {
  browser_detail::send_kill(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!browser_detail::has_exited(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace vorlane_test
