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
#include "support/cli_run.hpp"
#include "support/marketplace_pages.hpp"
#include "support/marketplace_server.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorlane_test::Run;
using vorlane_test::vorlane;

// Every entry below `dir` (links not followed) with a regular file's bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return entries;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = it->symlink_status();
    entries[it->path().string()] = fs::is_regular_file(status) ? vorlane_test::slurp(it->path()) : "(not a file)";
  }
  return entries;
}

// The lines of the text form, by the check each stands for (the JSON form names them).
struct Doctor {
  Run text;
  nlohmann::ordered_json json;
  std::map<std::string, std::string> lines;  // check name -> its text line

  const std::string& line(const std::string& check) const {
    static const std::string none = "(no such check)";
    const auto it = lines.find(check);
    return it == lines.end() ? none : it->second;
  }
};

Doctor doctor(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  args.insert(args.begin(), {"amazon-rufus", "doctor"});
  Doctor d;
  d.text = vorlane(args, env);
  args.insert(args.end(), {"--format", "json"});
  const auto json_run = vorlane(args, env);
  EXPECT_EQ(json_run.exit_code, d.text.exit_code) << json_run.err;
  d.json = nlohmann::ordered_json::parse(json_run.out, nullptr, false);
  if (d.json.is_discarded() || !d.json.contains("checks")) {
    ADD_FAILURE() << "not the JSON form: " << json_run.out;
    return d;
  }
  EXPECT_EQ(d.json.at("exit_code"), d.text.exit_code);
  std::vector<std::string> text_lines;
  std::istringstream in(d.text.out);
  for (std::string line; std::getline(in, line);) text_lines.push_back(line);
  const auto& checks = d.json.at("checks");
  EXPECT_EQ(text_lines.size(), checks.size()) << d.text.out;
  for (std::size_t i = 0; i < checks.size() && i < text_lines.size(); ++i) {
    const auto& check = checks[i];
    std::vector<std::string> keys;
    for (const auto& item : check.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"check", "ok", "message", "advice", "details"}));
    // The same check in both forms: the mark, the message, and what to do when it failed.
    std::string expected = (check.at("ok").get<bool>() ? "✓ " : "✗ ") + check.at("message").get<std::string>();
    if (!check.at("advice").get<std::string>().empty()) expected += "；" + check.at("advice").get<std::string>();
    EXPECT_EQ(text_lines[i], expected);
    EXPECT_EQ(check.at("ok").get<bool>(), check.at("advice").get<std::string>().empty()) << text_lines[i];
    d.lines[check.at("check").get<std::string>()] = text_lines[i];
  }
  return d;
}

std::vector<std::string> check_names(const Doctor& d) {
  std::vector<std::string> names;
  for (const auto& check : d.json.at("checks")) names.push_back(check.at("check"));
  return names;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The tabs of the browser on `port` with their addresses: a look must open,
// close and navigate none of them.
std::multiset<std::string> tabs(int port) {
  std::multiset<std::string> seen;
  const auto answer = vorlane_test::local_http_get(port, "/json/list");
  if (!answer) return seen;
  for (const auto& target : nlohmann::json::parse(answer->body))
    if (target.value("type", "") == "page") seen.insert(target.value("id", "") + " " + target.value("url", ""));
  return seen;
}

const std::vector<std::string> kAllChecks{"executable",         "endpoint",    "browser", "profile", "profile_in_use",
                                          "devtools_auto_open", "preferences", "login"};

class DoctorEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new vorlane_test::MarketplaceServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  std::string origin() const { return server_->origin("www.amazon.com"); }

  // Logs the browser at `cdp_url` in through `init`: the login page's script sets the cookie.
  void log_in(const std::string& cdp_url) {
    server_->clear_requests();
    const auto run = vorlane({"amazon-rufus", "init", "US", "--no-launch", "--cdp-url", cdp_url, "--marketplace-url",
                              origin() + "/ap/signin?login_after_ms=0", "--timeout", "20"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_TRUE(server_->wait_for_request("/test/set-login", 10s));
    std::this_thread::sleep_for(300ms);  // the Set-Cookie answer reaches the cookie jar
  }

  static vorlane_test::MarketplaceServer* server_;
};

vorlane_test::MarketplaceServer* DoctorEndToEnd::server_ = nullptr;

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
  EXPECT_EQ(out.line("executable"), "✓ 将启动的浏览器: " + wrapper + "（由 --chrome-path 指定）");
  EXPECT_TRUE(out.line("endpoint").starts_with("✓ CDP 端点 " + cdp + " 有应答: ")) << out.line("endpoint");
  EXPECT_TRUE(has(out.line("endpoint"), "Chrome/")) << out.line("endpoint");
  EXPECT_EQ(out.line("browser"), "✓ 端点上的浏览器（进程 " + pid + "）运行在 vorlane 自有的 profile 上");
  EXPECT_EQ(out.line("profile"), "✓ vorlane 自有的 profile: " + profile.string());
  EXPECT_EQ(out.line("profile_in_use"), "✓ vorlane 自有的 profile 正被端点上的浏览器（进程 " + pid + "）使用");
  EXPECT_EQ(out.line("devtools_auto_open"), "✓ DevTools 自动打开已关闭");
  // A browser just started may not have written its preferences yet.
  EXPECT_TRUE(out.line("preferences").starts_with("✓ ")) << out.line("preferences");
  EXPECT_EQ(out.line("login"), "✗ 浏览器中没有 US（www.amazon.com）的登录 Cookie；请运行 vorlane amazon-rufus init US "
                               "--cdp-url " + cdp + "，在打开的页签中登录后重试");

  log_in(cdp);
  const auto tabs_logged_in = tabs(port);
  const auto logged_in = doctor({"US", "--cdp-url", cdp, "--chrome-path", wrapper});
  EXPECT_EQ(logged_in.text.exit_code, 0) << logged_in.text.out;
  EXPECT_EQ(logged_in.line("login"), "✓ US 已登录（www.amazon.com）: 找到登录 Cookie at-main（.amazon.com）");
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
            "✗ 偏好文件有问题: " + (profile / "Default" / "Preferences").string() +
                " 不是有效的 UTF-8 文本（偏移 6 处的字节 0xff）；浏览器没有写过这样的文件；请关闭使用该 profile "
                "的浏览器后运行 vorlane amazon-rufus clear-profile 删除 profile（其中保存的登录也会删除），再重新登录");
  EXPECT_TRUE(broken.line("login").starts_with("✓ ")) << broken.line("login");
  EXPECT_EQ(snapshot(profile), before) << "a look changed the owned profile";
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
  EXPECT_EQ(nothing_found.line("executable"),
            "✗ 未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。；请安装 "
            "Chrome 或 Edge，或用 --chrome-path 指定可执行文件");
  EXPECT_TRUE(nothing_found.line("endpoint").starts_with("✗ CDP 端点 " + cdp + " 无应答: ")) << nothing_found.line("endpoint");
  EXPECT_TRUE(has(nothing_found.line("endpoint"), "Connection refused")) << nothing_found.line("endpoint");
  EXPECT_TRUE(has(nothing_found.line("endpoint"), "请运行 vorlane amazon-rufus init US --cdp-url " + cdp));
  EXPECT_FALSE(fs::exists(home.path() / ".vorlane")) << "a look created the profile";

  const auto missing_path = doctor({"--cdp-url", cdp, "--chrome-path", "/nonexistent/chrome"});
  EXPECT_EQ(missing_path.text.exit_code, 3);
  EXPECT_EQ(missing_path.line("executable"), "✗ 指定的 Chrome 路径不存在: /nonexistent/chrome；请检查 --chrome-path 给出的路径");
  EXPECT_TRUE(has(missing_path.line("endpoint"), "请运行 vorlane amazon-rufus init COUNTRY --cdp-url " + cdp))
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
      "✗ CDP 端点 " + cdp + " 对 /json/version 回答 HTTP 404，也没有 DevToolsActivePort 文件给出端口 " +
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
                                                     " 给出了它的 WebSocket 地址（远程调试是在浏览器设置中打开的）: "))
      << explained.line("endpoint");
  EXPECT_TRUE(has(explained.line("endpoint"), "Chrome/")) << explained.line("endpoint");
  EXPECT_TRUE(explained.line("login").starts_with("✗ 浏览器中没有 US")) << explained.line("login");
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
