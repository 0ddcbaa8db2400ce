// The CLI end to end where it meets what only POSIX has: file modes, links
// to descriptors, signals to process groups, files of another user.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_e2e.hpp"
#include "platform/base64.hpp"
#include "platform/text.hpp"
#include "support/cli_run.hpp"
#include "support/marketplace_server.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace cli_e2e;

using vorlane_test::finish_program;
using vorlane_test::page_count;
using vorlane_test::Run;
using vorlane_test::run_program;
using vorlane_test::slurp;
using vorlane_test::start_program;
using vorlane_test::vorlane;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The printed command, run by a shell, sends the same request and gets the
// same answer; only the host mapping to the local server is added.
TEST_F(CliEndToEnd, CurlExportReplaysTheSeedRequestWithTheCookies) {
  vorlane_test::TempHome home;
  log_in();
  const auto page_url = origin() + "/dp/B0CLICURL1?tab=it's%20a%20%24(tab)";
  for (const char* command : {"capture", "watch"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args{"amazon-rufus", command, "US", "B0CLICURL1", "--cdp-url", cdp_url(),
                                  "--page-url", page_url, "--timeout", "20"};
    if (std::string(command) == "watch") args.insert(args.end(), {"--marketplace-url", origin() + "/"});
    const auto json_run = vorlane(args);
    ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
    auto record = nlohmann::ordered_json::parse(json_run.out);
    if (record.contains("seed_request")) record = record.at("seed_request");
    ASSERT_EQ(record.at("tab_id"), "it's a $(tab)");

    args.insert(args.end(), {"--format", "curl"});
    const auto curl_run = vorlane(args);
    ASSERT_EQ(curl_run.exit_code, 0) << curl_run.err;
    const auto& printed = curl_run.out;
    ASSERT_EQ(printed.rfind("curl ", 0), 0u) << printed;
    EXPECT_NE(printed.find("Cookie: "), std::string::npos) << printed;
    EXPECT_NE(printed.find(std::string("at-main=") + vorlane_test::kDefaultLoginValue), std::string::npos);

    server_->clear_requests();
    const auto mapped = "curl -sS -k --resolve www.amazon.com:" + std::to_string(server_->port()) + ":127.0.0.1 " +
                        printed.substr(5);
    const auto replay = run_program({"/bin/sh", "-c", mapped});
    ASSERT_EQ(replay.exit_code, 0) << replay.err << "\n" << mapped;
    const auto received = server_->requests_with_path_prefix("/rufus/cl/streaming");
    ASSERT_EQ(received.size(), 1u);
    const auto& request = received.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, record.at("request_body").get<std::string>());
    EXPECT_EQ(request.headers.at("x-amz-rufus-test"), "1");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_NE(request.headers.at("cookie").find(std::string("at-main=") + vorlane_test::kDefaultLoginValue),
              std::string::npos);
    EXPECT_EQ(replay.out, vorlane_test::streaming_answer(request.body));
  }
}

// Bytes that are not UTF-8: JSON carries them in base64 beside their text
// reading, and the printed command, run by /bin/sh (no $'...' there), sends
// exactly those bytes. A header the page sent as Latin-1 goes out as UTF-8.
TEST_F(CliEndToEnd, ABodyThatIsNotTextIsKeptAndReplayedByteForByte) {
  vorlane_test::TempHome home;
  std::string every_byte;
  for (int round = 0; round < 2; ++round)
    for (int b = 1; b <= 0xFF; ++b) every_byte += static_cast<char>(b);
  const auto page_url = origin() + "/dp/B0CLIBYTES?seed_body=bytes&tab=bin&tab_in_url=1&latin1_header=1";
  const std::vector<std::string> args{"amazon-rufus", "capture", "US", "B0CLIBYTES", "--cdp-url", cdp_url(),
                                      "--page-url", page_url, "--timeout", "20"};
  const auto json_run = vorlane(args);
  ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
  const auto record = nlohmann::ordered_json::parse(json_run.out);
  auto keys = kAllRecordKeys;
  keys.insert(keys.begin() + 3, "request_body_base64");
  EXPECT_EQ(keys_of(record), keys);
  EXPECT_TRUE(platform::decode_base64(record.value("request_body_base64", "")) == every_byte);
  EXPECT_EQ(record.at("request_body"), platform::utf8_replacing_ill_formed(every_byte));
  EXPECT_EQ(record.at("tab_id"), "bin");

  auto curl_args = args;
  curl_args.insert(curl_args.end(), {"--format", "curl"});
  const auto curl_run = vorlane(curl_args);
  ASSERT_EQ(curl_run.exit_code, 0) << curl_run.err;
  std::string command = curl_run.out;
  const auto curl_at = command.find("curl ");
  ASSERT_NE(curl_at, std::string::npos) << command;
  command.insert(curl_at + 5, "-sS -k --resolve www.amazon.com:" + std::to_string(server_->port()) + ":127.0.0.1 ");
  server_->clear_requests();
  const auto replay = run_program({"/bin/sh", "-c", command});
  ASSERT_EQ(replay.exit_code, 0) << replay.err << "\n" << command;
  const auto received = server_->requests_with_path_prefix("/rufus/cl/streaming");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received.front().body.size(), every_byte.size());
  EXPECT_TRUE(received.front().body == every_byte);
  EXPECT_EQ(received.front().headers.at("x-name"), "Gr\xc3\xb6\xc3\x9f" "e");
  EXPECT_EQ(replay.out, vorlane_test::streaming_answer(every_byte));
}

TEST_F(CliEndToEnd, CaptureWritesTheRecordToAnOwnerOnlyFile) {
  vorlane_test::TempHome home;
  // The longest name a directory takes: the temporary file beside it must still fit.
  const auto file = home.path() / (std::string(250, 's') + ".json");
  const auto page_url = origin() + "/dp/B0CLICAPT1";
  const auto run = vorlane({"amazon-rufus", "capture", "US", "B0CLICAPT1", "--cdp-url", cdp_url(), "--page-url",
                            page_url, "--output", file.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(mode_of(file), 0600u);
  const auto record = nlohmann::ordered_json::parse(slurp(file));
  EXPECT_EQ(keys_of(record), kAllRecordKeys);
  EXPECT_EQ(record.at("page_url"), page_url);
  EXPECT_EQ(record.at("tab_id"), vorlane_test::kDefaultTab);
  EXPECT_EQ(record.at("request_headers").value("x-amz-rufus-test", ""), "1");
  EXPECT_GT(record.at("captured_at").get<std::int64_t>(), 1'600'000'000'000);
}

TEST_F(CliEndToEnd, StorageStateAfterInitHoldsTheLoginCookie) {
  vorlane_test::TempHome home;
  log_in();
  const auto file = home.path() / "state.json";
  {
    std::ofstream old(file);
    old << "old content that is longer than nothing";
  }
  fs::permissions(file, static_cast<fs::perms>(0644));
  // The page shown stores one localStorage entry, so an origin has one to order.
  const auto page = origin() + "/cookies?set=order-test%3D1%3B%20Path%3D%2F&ls=order-key:order-value";
  const auto run = vorlane({"amazon-rufus", "storage-state", "US", "--cdp-url", cdp_url(), "--marketplace-url",
                            page, "--output", file.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(mode_of(file), 0600u);
  const auto state = nlohmann::ordered_json::parse(slurp(file));
  EXPECT_TRUE(has_cookie(state, "at-main", ".amazon.com")) << state.dump();
  EXPECT_GE(expect_storage_state_order(state), 1u) << state.dump();

  const auto to_stdout = vorlane({"amazon-rufus", "storage-state", "us", "--cdp-url", cdp_url(),
                                  "--marketplace-url", page});
  ASSERT_EQ(to_stdout.exit_code, 0) << to_stdout.err;
  EXPECT_TRUE(has_cookie(nlohmann::json::parse(to_stdout.out), "at-main", ".amazon.com"));
  EXPECT_GE(expect_storage_state_order(nlohmann::ordered_json::parse(to_stdout.out)), 1u);

  // A link to the standard output's descriptor: the pipe gets the result and
  // the link stays a link.
  const auto link = home.path() / "stdout";
  fs::create_symlink("/proc/self/fd/1", link);
  const auto through_link = vorlane({"amazon-rufus", "storage-state", "us", "--cdp-url", cdp_url(),
                                     "--marketplace-url", page, "--output", link.string()});
  ASSERT_EQ(through_link.exit_code, 0) << through_link.err;
  EXPECT_TRUE(has_cookie(nlohmann::json::parse(through_link.out), "at-main", ".amazon.com"));
  EXPECT_TRUE(fs::is_symlink(link));
}

// What the CLI writes to standard error when that is a terminal.
std::string standard_error_on_a_terminal(std::vector<std::string> args) {
  args.insert(args.begin(), VORLANE_CLI_PATH);
  return vorlane_test::standard_error_on_a_terminal(args);
}

// The countdown shows on a terminal, and --quiet leaves it out.
TEST(CliCommandLine, QuietLeavesTheCountdownOutOnATerminal) {
  const vorlane_test::ReservedPort nothing_listens;
  const std::vector<std::string> args{"amazon-rufus", "capture", "US", "B0X", "--cdp-url", nothing_listens.http_url(),
                                      "--timeout", "1"};
  const auto loud = standard_error_on_a_terminal(args);
  EXPECT_NE(loud.find("剩余 "), std::string::npos) << loud;
  auto quiet_args = args;
  quiet_args.push_back("--quiet");
  const auto quiet = standard_error_on_a_terminal(quiet_args);
  EXPECT_EQ(quiet.find("剩余"), std::string::npos) << quiet;
  EXPECT_NE(quiet.find("Chrome CDP 端点不可用: " + nothing_listens.http_url()), std::string::npos) << quiet;
}

// The line on the terminal names what the command is waiting for, stage by
// stage: the endpoint first (nothing answering is not "capturing"), then the
// login, the product page opening, and its Rufus request.
TEST(CliCommandLine, TheTerminalLineNamesWhatIsAwaitedStageByStage) {
  const vorlane_test::ReservedPort nothing_listens;
  const auto capture = standard_error_on_a_terminal(
      {"amazon-rufus", "capture", "US", "B0X", "--cdp-url", nothing_listens.http_url(), "--timeout", "2"});
  EXPECT_NE(capture.find("\r正在等待浏览器的 CDP 端点 " + nothing_listens.http_url() + "，剩余 2 秒"), std::string::npos)
      << capture;
  EXPECT_EQ(capture.find("正在捕获"), std::string::npos) << capture;

  vorlane_test::TempHome home;
  vorlane_test::MarketplaceServer server;
  vorlane_test::TestBrowser browser;
  const auto origin = server.origin("www.amazon.com");
  const auto watch = standard_error_on_a_terminal(
      {"amazon-rufus", "watch", "us", "B0CLISTAGE", "--cdp-url", browser.cdp_url(), "--marketplace-url",
       origin + "/ap/signin?login_after_ms=1200", "--page-url", origin + "/dp/B0CLISTAGE?seed_delay_ms=1500",
       "--timeout", "30"});
  std::size_t at = 0;
  for (const std::string stage : {"\r正在等待浏览器的 CDP 端点 " + browser.cdp_url() + "，剩余 10 秒",
                                  std::string("\r正在等待你在浏览器中登录 US 站点，剩余 30 秒"),
                                  std::string("\r已检测到登录，正在打开商品页…\033[K"),
                                  std::string("\r正在等待商品页发出 Rufus 请求，剩余 ")}) {
    const auto found = watch.find(stage, at);
    ASSERT_NE(found, std::string::npos) << stage << " after byte " << at << " of " << watch;
    at = found;
  }
  EXPECT_EQ(watch.find("未捕获"), std::string::npos) << watch;
  EXPECT_TRUE(server.wait_for_request("/rufus/cl/streaming", 1s));
}

// A signal during an operation unwinds it through its own cleanup: a launched
// browser is closed where the command's rule says so and kept otherwise, and the
// tool exits as a shell reports that signal. Ctrl-C in a terminal goes to the
// whole foreground process group, which must not take the browser along.
TEST_F(CliEndToEnd, SignalsEndTheCommandPromptlyAndApplyItsCloseRule) {
  vorlane_test::TempHome home;
  const auto wrapper = vorlane_test::chromium_wrapper_path().string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string waits_at;  // the page the command is busy with when the signal comes
    int signal;
    const char* signal_name;
    bool to_group;
    bool stays_open;
  };
  const Case cases[] = {
      {"Ctrl-C during watch", {"watch", "US", "B0CLISIG01", "--timeout", "120"}, "/ap/signin", SIGINT, "SIGINT", true, true},
      {"kill during capture", {"capture", "US", "B0CLISIG02", "--launch", "--timeout", "120"}, "/hang", SIGTERM,
       "SIGTERM", false, false},
      {"hang-up during watch --close-browser", {"watch", "US", "B0CLISIG03", "--timeout", "120", "--close-browser"},
       "/ap/signin", SIGHUP, "SIGHUP", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorlane_test::LaunchedBrowserWatch launched;
    const int port = vorlane_test::free_port();
    const std::string marker = "case=" + std::to_string(&c - cases);
    std::vector<std::string> args{VORLANE_CLI_PATH, "amazon-rufus"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The login never happens and the product page never loads: the command waits.
    args.insert(args.end(), {"--cdp-url", "http://127.0.0.1:" + std::to_string(port), "--chrome-path", wrapper,
                             "--page-url", origin() + "/hang?" + marker});
    if (c.args.front() == "watch") args.insert(args.end(), {"--marketplace-url", origin() + "/ap/signin?" + marker});
    const auto started = start_program(args, {}, /*own_group=*/true);
    ASSERT_TRUE(server_->wait_for(
        [&](const vorlane_test::ReceivedRequest& r) { return r.path == c.waits_at && r.target.ends_with(marker); },
        30s));
    std::this_thread::sleep_for(300ms);  // well inside the wait
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(c.to_group ? -started.pid : started.pid, c.signal), 0);
    const auto run = finish_program(started, 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
    EXPECT_EQ(run.signal, 0) << "ended by the signal instead of unwinding";
    EXPECT_EQ(run.exit_code, 128 + c.signal) << run.err;
    EXPECT_TRUE(run.err.ends_with(std::string("已中断（收到 ") + c.signal_name + "）\n")) << run.err;
    EXPECT_EQ(run.out, "");
    ASSERT_FALSE(launched.pids().empty());
    if (c.stays_open) {
      EXPECT_FALSE(launched.wait_all_exited(1500ms));
      EXPECT_TRUE(vorlane_test::local_http_get(port, "/json/version")) << "the launched browser no longer answers";
    } else {
      EXPECT_TRUE(launched.wait_all_exited(15s));
    }
    launched.kill_all();
    launched.wait_all_exited(15s);
  }
}

// A browser that dies on the way up (here a profile locked by another
// computer) fails the call at once with its exit status, not with "Connection
// refused" after the whole wait.
TEST(CliCommandLine, ALaunchedBrowserThatExitsAtOnceFailsAtOnceWithItsExitStatus) {
  vorlane_test::TempHome home;
  vorlane_test::LaunchedBrowserWatch launched;
  const auto port = std::to_string(vorlane_test::free_port());
  const auto cdp = "http://127.0.0.1:" + port;
  const auto profile = home.path() / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + port);
  fs::create_directories(profile);
  fs::create_symlink("otherhost-12345", profile / "SingletonLock");
  const auto start = std::chrono::steady_clock::now();
  const auto run = vorlane({"amazon-rufus", "init", "US", "--cdp-url", cdp, "--chrome-path",
                            vorlane_test::chromium_wrapper_path().string(), "--timeout", "10"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_EQ(run.err.rfind("Chrome CDP 端点不可用: " + cdp + "\n  原因：本次启动的浏览器进程已退出，退出状态 ", 0), 0u)
      << run.err;
  EXPECT_FALSE(launched.pids().empty());
  EXPECT_FALSE(launched.any_alive());
}

// Whatever stands where the owned profile or a folder above it must be, the
// launch refuses it in the words clear-profile uses, starting nothing.
TEST(CliCommandLine, ALaunchOntoAProfilePlaceThatIsNoDirectoryIsRefused) {
  vorlane_test::TempHome home;
  const auto port = std::to_string(vorlane_test::free_port());
  const auto root = home.path() / ".vorlane" / "chrome-profiles";
  const auto profile = root / ("amazon-rufus-" + port);
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path refused;
    const char* cause;
  };
  const Case cases[] = {
      {"a link loop at the profile",
       [&] {
         fs::create_directories(root);
         fs::create_symlink(profile.filename(), profile);
       },
       profile, "（符号链接层数太多或成环）"},
      {"a file at the profile",
       [&] {
         fs::create_directories(root);
         std::ofstream(profile) << "x";
       },
       profile, "（已有同名的文件或目录）"},
      {"a link loop above it",
       [&] { fs::create_symlink(".vorlane", home.path() / ".vorlane"); },
       home.path() / ".vorlane", "（符号链接层数太多或成环）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() / ".vorlane");
    c.make();
    vorlane_test::LaunchedBrowserWatch launched;
    const auto run = vorlane({"amazon-rufus", "init", "US", "--cdp-url", "http://127.0.0.1:" + port, "--chrome-path",
                              vorlane_test::chromium_wrapper_path().string(), "--timeout", "5"});
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_EQ(run.err.rfind("vorlane Rufus Chrome profile 不是目录，无法启动浏览器：" + c.refused.string() + "\n  原因：", 0), 0u)
        << run.err;
    EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
    EXPECT_TRUE(launched.pids().empty());
  }
  fs::remove_all(home.path() / ".vorlane");
}

TEST(CliCommandLine, ClearProfileDeletesOnlyThatPortsOwnedProfile) {
  vorlane_test::TempHome home;
  const auto root = home.path() / ".vorlane" / "chrome-profiles";
  fs::create_directories(root / "amazon-rufus-9333" / "Default");
  fs::create_directories(root / "amazon-rufus-9222");
  std::ofstream(root / "amazon-rufus-9333" / "Default" / "Cookies") << "x";

  const auto run = vorlane({"amazon-rufus", "clear-profile", "--cdp-url", "http://127.0.0.1:9333"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto result = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(result.at("deleted"), true);
  EXPECT_EQ(result.at("profile_dir"), (root / "amazon-rufus-9333").string());
  EXPECT_FALSE(fs::exists(root / "amazon-rufus-9333"));
  EXPECT_TRUE(fs::exists(root / "amazon-rufus-9222"));

  const auto again = vorlane({"amazon-rufus", "clear-profile", "--cdp-url", "http://127.0.0.1:9333"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(nlohmann::json::parse(again.out).at("deleted"), false);

  // Port 0 is no port: refused, not read as the default port's profile.
  const auto port_zero = vorlane({"amazon-rufus", "clear-profile", "--cdp-url", "http://127.0.0.1:0"});
  EXPECT_EQ(port_zero.exit_code, 2) << port_zero.err;
  EXPECT_TRUE(fs::exists(root / "amazon-rufus-9222"));

  // A file where the profile should be is refused and left alone.
  std::ofstream(root / "amazon-rufus-9444") << "not a directory";
  const auto refused = vorlane({"amazon-rufus", "clear-profile", "--cdp-url", "http://127.0.0.1:9444"});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.err, "vorlane Rufus Chrome profile 不是目录，拒绝删除。\n");
  EXPECT_TRUE(fs::exists(root / "amazon-rufus-9444"));

  // A result that cannot be written to standard output fails the command.
  const auto unwritten = run_program(
      {"/bin/sh", "-c", std::string(VORLANE_CLI_PATH) + " amazon-rufus clear-profile --cdp-url http://127.0.0.1:9555 >/dev/full"});
  EXPECT_EQ(unwritten.exit_code, 1) << unwritten.err;
  EXPECT_NE(unwritten.err.find("无法写入标准输出"), std::string::npos) << unwritten.err;
}

// A bad --output is refused before anything waits for a browser: nothing
// listens at the endpoint, so getting that far would exit with 3 instead.
TEST(CliCommandLine, AnOutputTargetItMustNotWriteIsRefusedUpFront) {
  vorlane_test::TempHome home;
  const auto& dir = home.path();
  const vorlane_test::ReservedPort nothing_listens;
  fs::create_symlink(dir / "gone" / "x.json", dir / "dangling");
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  struct Case {
    fs::path output;
    std::string err;
    bool needs_root = false;
  };
  std::vector<Case> cases{
      {dir / "dangling", "--output 是无法解析的符号链接: " + (dir / "dangling").string() + "\n"},
      {dir / "loop-a", "--output 的符号链接层数过多或成环: " + (dir / "loop-a").string() + "\n"},
      {dir / std::string(256, 'n'), "--output 的文件名过长: " + (dir / std::string(256, 'n')).string() + "\n"},
      {dir / "theirs.json", "--output 属于其他用户 (uid 65534)，拒绝写入: " + (dir / "theirs.json").string() + "\n",
       true},
  };
  if (::geteuid() == 0) {
    std::ofstream(dir / "theirs.json") << "theirs";
    ASSERT_EQ(::chown((dir / "theirs.json").c_str(), 65534, 65534), 0);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output.string());
    if (c.needs_root && ::geteuid() != 0) continue;  // no file of another user to be had
    for (const char* command : {"capture", "watch", "storage-state"}) {
      std::vector<std::string> args{"amazon-rufus", command, "US"};
      if (std::string(command) != "storage-state") args.push_back("B0X");
      args.insert(args.end(), {"--cdp-url", nothing_listens.http_url(), "--no-launch", "--timeout", "1", "--output",
                               c.output.string()});
      const auto run = vorlane(args);
      EXPECT_EQ(run.exit_code, 2) << command << ": " << run.err;
      EXPECT_EQ(run.err, c.err) << command;
      EXPECT_EQ(run.out, "");
    }
  }
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_FALSE(fs::exists(dir / "gone"));
  if (::geteuid() == 0) EXPECT_EQ(slurp(dir / "theirs.json"), "theirs");
}

}  // namespace
