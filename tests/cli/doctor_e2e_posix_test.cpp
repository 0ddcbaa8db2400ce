// `vorlane amazon-rufus doctor` where the owned profile's lock is what
// Chromium makes on POSIX (SingletonLock, a link naming host and PID): the
// launched browser seen on its profile, a lock of another computer.



#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

// The browser vorlane launched on its own profile, first logged out, then
// logged in: every check passes once the login cookie is there, and only for
// the marketplace it belongs to. No look opens, closes or moves a tab.
TEST_F(DoctorEndToEnd, OwnedBrowserLoggedOutThenLoggedIn) {
  vorlane_test::TempHome home;
  vorlane_test::LaunchedBrowserWatch launched;
  const int port = vorlane_test::free_port();
  const auto cdp = "http://127.0.0.1:" + std::to_string(port);
  const auto wrapper = vorlane_test::chromium_wrapper_path().string();
  const auto profile = home.path() / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + std::to_string(port));
  const auto init = vorlane({"amazon-rufus", "init", "US", "--cdp-url", cdp, "--chrome-path", wrapper,
                             "--marketplace-url", origin() + "/", "--timeout", "20"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  ASSERT_EQ(launched.pids().size(), 1u);
  const auto pid = std::to_string(launched.pids().front());
  const auto tabs_before = tabs(port);
  ASSERT_FALSE(tabs_before.empty());

  const auto out = doctor({"us", "--cdp-url", cdp, "--chrome-path", wrapper});
  EXPECT_EQ(out.text.exit_code, 1) << out.text.out << out.text.err;
  EXPECT_EQ(check_names(out), kAllChecks);
  EXPECT_EQ(out.line("executable"), "✓ 将启动的浏览器：" + wrapper + "（由 --chrome-path 指定）");
  EXPECT_TRUE(out.line("endpoint").starts_with("✓ CDP 端点 " + cdp + " 有应答：")) << out.line("endpoint");
  EXPECT_TRUE(has(out.line("endpoint"), "Chrome/")) << out.line("endpoint");
  EXPECT_EQ(out.line("browser"), "✓ 端点上的浏览器（进程 " + pid + "）运行在 vorlane 自有的 profile 上");
  EXPECT_EQ(out.line("profile"), "✓ vorlane 自有的 profile: " + profile.string());
  EXPECT_EQ(out.line("profile_in_use"), "✓ vorlane 自有的 profile 正被端点上的浏览器（进程 " + pid + "）使用");
  EXPECT_EQ(out.line("devtools_auto_open"), "✓ DevTools 自动打开已关闭");
  // A browser just started may not have written its preferences yet.
  EXPECT_TRUE(out.line("preferences").starts_with("✓ ")) << out.line("preferences");
  EXPECT_EQ(out.line("login"), "✗ 浏览器中没有 US（www.amazon.com）的登录 Cookie；请运行 vorlane amazon-rufus init US "
                               "--cdp-url " + cdp + "，在打开的标签页中登录后重试");

  log_in(cdp);
  const auto tabs_logged_in = tabs(port);
  const auto logged_in = doctor({"US", "--cdp-url", cdp, "--chrome-path", wrapper});
  EXPECT_EQ(logged_in.text.exit_code, 0) << logged_in.text.out;
  EXPECT_EQ(logged_in.line("login"), "✓ US 已登录（www.amazon.com）：找到登录 Cookie at-main（.amazon.com）");
  EXPECT_EQ(logged_in.json.at("checks").back().at("details").at("cookies"),
            nlohmann::ordered_json::parse(R"([{"name": "at-main", "domain": ".amazon.com"}])"));
  for (const auto* run : {&out.text, &logged_in.text}) {
    EXPECT_FALSE(has(run->out, vorlane_test::kDefaultLoginValue)) << "a cookie value was shown";
    EXPECT_EQ(run->err, "");
  }

  // amazon.com's cookie logs nobody in to amazon.de; without COUNTRY every marketplace is looked for.
  const auto other_marketplace = doctor({"DE", "--cdp-url", cdp});
  EXPECT_EQ(other_marketplace.text.exit_code, 1);
  EXPECT_TRUE(other_marketplace.line("login").starts_with("✗ 浏览器中没有 DE（www.amazon.de）的登录 Cookie"));
  const auto any_marketplace = doctor({"--cdp-url", cdp});
  EXPECT_EQ(any_marketplace.text.exit_code, 0) << any_marketplace.text.out;
  EXPECT_EQ(any_marketplace.line("login"), "✓ 浏览器中有这些站点的登录 Cookie: US");

  EXPECT_EQ(tabs(port), tabs_logged_in) << "a look opened, closed or navigated a tab";
  EXPECT_EQ(tabs_before.size(), tabs_logged_in.size() - 1) << "init opened one tab, the looks none";
  launched.kill_all();
  launched.wait_all_exited(15s);
}


// Nothing at the endpoint: the browser is unavailable (3), and every other
// problem a launch would meet is named with it. The profile, broken as a
// person might leave it, is read and left as it was.
TEST_F(DoctorEndToEnd, NoBrowserNamesWhatALaunchWouldMeet) {
  vorlane_test::TempHome home;
  const vorlane_test::ReservedPort nothing_listens;
  const auto cdp = nothing_listens.http_url();
  const auto profile =
      home.path() / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + std::to_string(nothing_listens.port()));

  const auto nothing_found = doctor({"US", "--cdp-url", cdp}, {{"PATH", ""}});
  EXPECT_EQ(nothing_found.text.exit_code, 3) << nothing_found.text.out;
  EXPECT_EQ(check_names(nothing_found), (std::vector<std::string>{"executable", "endpoint", "profile"}));
  // One line per problem, the advice said once, and none that needs the missing browser.
  EXPECT_EQ(nothing_found.line("executable"),
            "✗ 没有找到 Chrome 或 Edge（已查找搜索路径和常见安装位置）；请安装 Chrome 或 Edge，或用 --chrome-path "
            "指定可执行文件");
  EXPECT_TRUE(nothing_found.line("endpoint").starts_with("✗ CDP 端点 " + cdp + " 无应答：")) << nothing_found.line("endpoint");
  EXPECT_TRUE(has(nothing_found.line("endpoint"), "连接被拒绝，该端口上没有程序在监听")) << nothing_found.line("endpoint");
  EXPECT_TRUE(has(nothing_found.line("endpoint"),
                  "；解决上一行的问题后，运行 vorlane amazon-rufus init US --cdp-url " + cdp + " 启动浏览器并登录"))
      << nothing_found.line("endpoint");
  EXPECT_FALSE(has(nothing_found.line("endpoint"), "--remote-debugging-port")) << nothing_found.line("endpoint");
  EXPECT_FALSE(has(nothing_found.text.out, "。；")) << nothing_found.text.out;
  EXPECT_FALSE(fs::exists(home.path() / ".vorlane")) << "a look created the profile";

  const auto missing_path = doctor({"--cdp-url", cdp, "--chrome-path", "/nonexistent/chrome"});
  EXPECT_EQ(missing_path.text.exit_code, 3);
  EXPECT_EQ(missing_path.line("executable"), "✗ 指定的 Chrome 路径不存在: /nonexistent/chrome；请检查 --chrome-path 给出的路径");
  EXPECT_TRUE(has(missing_path.line("endpoint"), "解决上一行的问题后，运行 vorlane amazon-rufus init COUNTRY --cdp-url " + cdp))
      << missing_path.line("endpoint");

  // The profile as a person might have left it: a lock of a live process that
  // is not at the endpoint, a file that is not UTF-8, one that is no JSON, and
  // one where DevTools opens by itself.
  fs::create_directories(profile / "Default");
  fs::create_directories(profile / "Profile 1");
  fs::create_directories(profile / "Profile 2");
  std::ofstream(profile / "Default" / "Preferences", std::ios::binary) << "{\"a\":\"\xFF\"}";
  std::ofstream(profile / "Profile 1" / "Preferences") << "{\"cut short\":";
  std::ofstream(profile / "Profile 2" / "Preferences") << R"({"devtools":{"autoOpenDevToolsForTabs":true}})";
  vorlane_test::TestBrowser holder;  // a live process of this host, not at the endpoint
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  fs::create_symlink(std::string(host) + "-" + std::to_string(holder.pid()), profile / "SingletonLock");
  const auto before = snapshot(profile);

  const auto broken = doctor({"US", "--cdp-url", cdp, "--chrome-path", vorlane_test::chromium_wrapper_path().string()});
  EXPECT_EQ(broken.text.exit_code, 3) << broken.text.out;
  EXPECT_EQ(check_names(broken), (std::vector<std::string>{"executable", "endpoint", "profile", "profile_in_use",
                                                          "devtools_auto_open", "preferences"}));
  const auto held = std::to_string(holder.pid());
  EXPECT_EQ(broken.line("profile_in_use"),
            "✗ vorlane 自有的 profile 正被另一个运行中的浏览器（进程 " + held + "）使用，它不在该端点应答；请关闭进程 " +
                held + " 的浏览器：它运行时，在该 profile 上新启动的浏览器会转交给它，不会打开调试端口");
  EXPECT_TRUE(broken.line("devtools_auto_open").starts_with("✗ DevTools 自动打开在运行中的浏览器的 profile 里仍开启（" +
                                                            (profile / "Profile 2" / "Preferences").string() +
                                                            " 中的 autoOpenDevToolsForTabs）"))
      << broken.line("devtools_auto_open");
  const auto& preferences = broken.line("preferences");
  EXPECT_TRUE(has(preferences, (profile / "Default" / "Preferences").string() +
                                   " 不是有效的 UTF-8 文本（偏移 6 处的字节 0xff）"))
      << preferences;
  EXPECT_TRUE(has(preferences, (profile / "Profile 1" / "Preferences").string() + " 不是有效的 JSON 对象")) << preferences;
  EXPECT_FALSE(has(preferences, "Profile 2")) << preferences;
  EXPECT_EQ(snapshot(profile), before) << "a look changed the owned profile";

  // Without the lock, DevTools auto-open is only what the next launch switches off.
  fs::remove(profile / "SingletonLock");
  const auto unheld = doctor({"US", "--cdp-url", cdp});
  EXPECT_TRUE(unheld.line("profile_in_use").starts_with("✓ ")) << unheld.line("profile_in_use");
  EXPECT_TRUE(unheld.line("devtools_auto_open").starts_with("✓ DevTools 自动打开仍开启（"))
      << unheld.line("devtools_auto_open");
}

}  // namespace
