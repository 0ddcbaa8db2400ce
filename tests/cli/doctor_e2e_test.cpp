// `vorlane amazon-rufus doctor` against real headless Chromium: what it says
// about a browser on the owned profile, another browser, no browser and a
// broken profile, and that it changes nothing while it looks.


#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_proxy.hpp"
#include "cli/doctor_e2e.hpp"
#include "support/cli_run.hpp"
#include "support/marketplace_pages.hpp"
#include "support/marketplace_server.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace doctor_e2e;
using vorlane_test::Run;
using vorlane_test::vorlane;

// A person's browser on the port, with a profile of its own: doctor says so
// and looks for the login there; once logged in, nothing blocks a capture
// with it. A broken owned profile still fails the look (the next launch would
// stop on it), and doctor leaves it byte for byte as it was.
TEST_F(DoctorEndToEnd, AnotherBrowserOnThePortAndABrokenOwnedProfile) {
  vorlane_test::TempHome home;
  vorlane_test::TestBrowser person;
  const auto cdp = person.cdp_url();
  const auto wrapper = vorlane_test::chromium_wrapper_path().string();
  const auto tabs_before = tabs(person.port());

  const auto logged_out = doctor({"US", "--cdp-url", cdp, "--chrome-path", wrapper});
  EXPECT_EQ(logged_out.text.exit_code, 1) << logged_out.text.out;
  EXPECT_EQ(logged_out.line("browser"), "✓ 端点上是另一个浏览器（进程 " + std::to_string(person.pid()) +
                                            "），不在 vorlane 自有的 profile 上：capture 会使用它和其中的登录");
  EXPECT_TRUE(logged_out.line("profile").starts_with("✓ vorlane 自有的 profile 尚不存在")) << logged_out.line("profile");
  EXPECT_TRUE(logged_out.line("login").starts_with("✗ ")) << logged_out.line("login");
  EXPECT_EQ(tabs(person.port()), tabs_before) << "a look opened, closed or navigated a tab";
  EXPECT_FALSE(fs::exists(home.path() / ".vorlane")) << "a look created the profile";

  log_in(cdp);
  const auto logged_in = doctor({"US", "--cdp-url", cdp, "--chrome-path", wrapper});
  EXPECT_EQ(logged_in.text.exit_code, 0) << logged_in.text.out;

  const auto profile =
      home.path() / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + std::to_string(person.port()));
  fs::create_directories(profile / "Default");
  std::ofstream(profile / "Default" / "Preferences", std::ios::binary) << "{\"a\":\"\xFF\"}";
  const auto before = snapshot(profile);
  const auto broken = doctor({"US", "--cdp-url", cdp, "--chrome-path", wrapper});
  EXPECT_EQ(broken.text.exit_code, 1) << broken.text.out;
  EXPECT_EQ(broken.line("preferences"),
            "✗ 偏好文件有问题：" + (profile / "Default" / "Preferences").string() +
                " 不是有效的 UTF-8 文本（偏移 6 处的字节 0xff）；浏览器没有写过这样的文件；请关闭使用该 profile "
                "的浏览器后运行 vorlane amazon-rufus clear-profile 删除 profile（其中保存的登录也会删除），再重新登录");
  EXPECT_TRUE(broken.line("login").starts_with("✓ ")) << broken.line("login");
  EXPECT_EQ(snapshot(profile), before) << "a look changed the owned profile";
}

// An endpoint that serves no version document (remote debugging switched on
// from the browser's own settings page serves none): a DevToolsActivePort
// file that names the port explains it, and the look goes on over the
// WebSocket it names; without one the endpoint is no DevTools endpoint.
TEST_F(DoctorEndToEnd, NoVersionDocumentIsExplainedByDevToolsActivePort) {
  vorlane_test::TempHome home;
  vorlane_test::TestBrowser browser;
  vorlane_fault::FaultProxy proxy(browser.port());
  proxy.on_request([](std::string& head) {
    if (head.starts_with("GET /json/version ")) head.replace(0, 17, "GET /json/vorlane-none");
  });
  const auto cdp = "http://127.0.0.1:" + std::to_string(proxy.port());

  const auto unexplained = doctor({"US", "--cdp-url", cdp});
  EXPECT_EQ(unexplained.text.exit_code, 3) << unexplained.text.out;
  EXPECT_TRUE(unexplained.line("endpoint").starts_with(
      "✗ CDP 端点 " + cdp + " 的 /json/version 返回 HTTP 404，也没有 DevToolsActivePort 文件给出端口 " +
      std::to_string(proxy.port()) + " 的 WebSocket 地址；"))
      << unexplained.line("endpoint");

  const auto version = vorlane_test::local_http_get(browser.port(), "/json/version");
  ASSERT_TRUE(version);
  const std::string ws = nlohmann::json::parse(version->body).at("webSocketDebuggerUrl");
  const auto profile =
      home.path() / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + std::to_string(proxy.port()));
  fs::create_directories(profile);
  std::ofstream(profile / "DevToolsActivePort") << proxy.port() << "\n" << ws.substr(ws.find("/devtools/")) << "\n";
  const auto explained = doctor({"US", "--cdp-url", cdp});
  EXPECT_EQ(explained.text.exit_code, 1) << explained.text.out;  // not logged in
  EXPECT_TRUE(explained.line("endpoint").starts_with("✓ CDP 端点 " + cdp + " 没有 /json/version（HTTP 404），" +
                                                     (profile / "DevToolsActivePort").string() +
                                                     " 给出了它的 WebSocket 地址（远程调试是在浏览器设置中打开的）："))
      << explained.line("endpoint");
  EXPECT_TRUE(has(explained.line("endpoint"), "Chrome/")) << explained.line("endpoint");
  EXPECT_TRUE(explained.line("login").starts_with("✗ 浏览器中没有 US")) << explained.line("login");
}

// A peer that takes the WebSocket and then answers nothing: no browser to use,
// as unusable as none at all, and the look does not wait on it once more for
// the cookies.
TEST(DoctorSilentPeer, AnEndpointThatNeverAnswersACommandIsUnusable) {
  vorlane_test::TempHome home;
  vorlane_test::TestBrowser browser;
  vorlane_fault::FaultProxy proxy(browser.port());
  proxy.on_frame([](vorlane_fault::Direction direction, std::string&) {
    return direction == vorlane_fault::Direction::ToBrowser ? vorlane_fault::Verdict::Swallow
                                                            : vorlane_fault::Verdict::Forward;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto silent = doctor({"US", "--cdp-url", proxy.url()});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * 9s) << "each form waited on the peer more than once";
  EXPECT_EQ(silent.text.exit_code, 3) << silent.text.out;
  EXPECT_EQ(silent.line("browser"),
            "✗ 无法连接端点上的浏览器：端点接受了 WebSocket 连接，但在 5 秒内没有回应 CDP 命令；"
            "请确认该端口上是 Chrome/Edge 的远程调试端点，然后重试");
  EXPECT_EQ(silent.line("login"), "(no such check)");
  EXPECT_TRUE(browser.alive());
}

TEST(DoctorCommandLine, UsageErrorsExitWithTwoAndHelpNamesEveryOption) {
  for (const std::vector<std::string> args : {std::vector<std::string>{"amazon-rufus", "doctor", "XX"},
                                              {"amazon-rufus", "doctor", "--format", "curl"},
                                              {"amazon-rufus", "doctor", "--cdp-url", "http://127.0.0.1:0"},
                                              {"amazon-rufus", "doctor", "--timeout", "3"}}) {
    const auto run = vorlane(args);
    EXPECT_EQ(run.exit_code, 2) << args.back() << run.err;
    EXPECT_EQ(run.out, "");
  }
  const auto help = vorlane({"amazon-rufus", "doctor", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option : {"COUNTRY", "--cdp-url", "--chrome-path", "--format"})
    EXPECT_TRUE(has(help.out, option)) << option << "\n" << help.out;
}

}  // namespace
