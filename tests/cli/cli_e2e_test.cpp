// The built `vorlane` binary against headless Chromium and the imitation
// marketplace under real marketplace host names (mapped to 127.0.0.1).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_e2e.hpp"
#include "support/cli_run.hpp"
#include "support/marketplace_pages.hpp"
#include "support/marketplace_server.hpp"
#include "support/powershell_reading.hpp"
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

const char* kNotFoundMessage =
    "未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。";


TEST_F(CliEndToEnd, WatchPrintsTheResultMapWithItsKeysInOrder) {
  vorlane_test::TempHome home;
  const auto page_url = origin() + "/dp/B0CLIWATCH?tab=watch-tab";
  const auto run = vorlane({"amazon-rufus", "watch", " us", "b0cliwatch", "--cdp-url", cdp_url(),
                            "--marketplace-url", origin() + "/ap/signin?login_after_ms=200", "--page-url", page_url,
                            "--timeout", "30"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto result = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"storage_state", "seed_request", "login_detected"}));
  EXPECT_TRUE(result.at("login_detected").get<bool>());
  const auto& seed = result.at("seed_request");
  EXPECT_EQ(keys_of(seed), kAllRecordKeys);
  EXPECT_NE(seed.at("request_url").get<std::string>().find("/rufus/cl/streaming"), std::string::npos);
  EXPECT_EQ(seed.at("page_url"), page_url);
  EXPECT_EQ(seed.at("tab_id"), "watch-tab");
  EXPECT_EQ(seed.at("asin"), "B0CLIWATCH");
  EXPECT_EQ(seed.at("country"), "US");
  EXPECT_EQ(nlohmann::json::parse(seed.at("request_body").get<std::string>()).at("tabId"), "watch-tab");
  EXPECT_TRUE(has_cookie(nlohmann::json::parse(result.at("storage_state").dump()), "at-main", ".amazon.com"));
  expect_storage_state_order(result.at("storage_state"));
  // Cookie values never reach standard error.
  EXPECT_EQ(run.err.find(vorlane_test::kDefaultLoginValue), std::string::npos);
}

// The page-event trace is for a person's eyes: on standard error, so standard
// output stays one JSON document; "--output -" is standard output, no file.
TEST_F(CliEndToEnd, TheTraceGoesToStandardErrorAndDashIsStandardOutput) {
  vorlane_test::TempHome home;
  const auto dash = fs::current_path() / "-";
  ASSERT_FALSE(fs::exists(dash));
  const auto page_url = origin() + "/dp/B0CLITRACE?tab=trace-tab";
  const auto run = vorlane({"amazon-rufus", "watch", "US", "B0CLITRACE", "--cdp-url", cdp_url(), "--marketplace-url",
                            origin() + "/ap/signin?login_after_ms=100", "--page-url", page_url, "--timeout", "30",
                            "--output", "-"},
                           {{"VORLANE_RUFUS_DEBUG_PAGES", "1"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  nlohmann::json result;
  ASSERT_NO_THROW(result = nlohmann::json::parse(run.out)) << run.out;
  EXPECT_EQ(result.at("seed_request").at("tab_id"), "trace-tab");
  EXPECT_NE(run.err.find("[rufus-debug-pages] event=created page_id="), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" source=vorlane-product url=" + origin() + "/dp/B0CLITRACE\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("已写入"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dash));

  const auto curl = vorlane({"amazon-rufus", "capture", "US", "B0CLITRACE", "--cdp-url", cdp_url(), "--page-url",
                             page_url, "--format", "curl", "--output", "-", "--quiet"});
  ASSERT_EQ(curl.exit_code, 0) << curl.err;
#ifdef _WIN32
  EXPECT_EQ(curl.out.rfind("$vorlaneBody = ", 0), 0u) << curl.out;
  EXPECT_NE(curl.out.find("\ncurl.exe --globoff --url '"), std::string::npos) << curl.out;
#else
  EXPECT_EQ(curl.out.rfind("curl ", 0), 0u) << curl.out;
#endif
  EXPECT_EQ(curl.err, "");
  EXPECT_FALSE(fs::exists(dash));
}

// --quiet leaves the person's hints out, the result and the file in.
TEST_F(CliEndToEnd, QuietKeepsTheResultAndDropsTheHints) {
  vorlane_test::TempHome home;
  const auto file = home.path() / "state.json";
  const auto init = vorlane({"amazon-rufus", "init", "US", "--cdp-url", cdp_url(), "--marketplace-url",
                             origin() + "/", "--timeout", "20", "-q"});
  EXPECT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(init.err, "");
  const auto state = vorlane({"amazon-rufus", "storage-state", "US", "--cdp-url", cdp_url(), "--marketplace-url",
                              origin() + "/", "--output", file.string(), "--quiet"});
  EXPECT_EQ(state.exit_code, 0) << state.err;
  EXPECT_EQ(state.err, "");
  EXPECT_EQ(state.out, "");
  EXPECT_TRUE(nlohmann::json::parse(slurp(file)).contains("cookies"));
  // Without it, the same command says where the result went.
  const auto loud = vorlane({"amazon-rufus", "storage-state", "US", "--cdp-url", cdp_url(), "--marketplace-url",
                             origin() + "/", "--output", file.string()});
  EXPECT_EQ(loud.err, "已写入存储状态：" + file.string() + "\n");
}

// A body no shell argument can carry fails after the capture, before any
// file is written, saying what to use instead.
// (PowerShell's form, on Windows, carries it in its file: what curl.exe is
// given is then the page's exact request.)
TEST_F(CliEndToEnd, CurlExportOfABodyWithANulByteFailsAndWritesNothing) {
  vorlane_test::TempHome home;
  const auto file = home.path() / "seed.sh";
  const auto page_url = origin() + "/dp/B0CLINUL01?nul_in_body=1";
  const auto run = vorlane({"amazon-rufus", "capture", "US", "B0CLINUL01", "--cdp-url", cdp_url(), "--page-url",
                            page_url, "--format", "curl", "--output", file.string()});
  // The JSON form carries it.
  const auto json_run = vorlane({"amazon-rufus", "capture", "US", "B0CLINUL01", "--cdp-url", cdp_url(),
                                 "--page-url", page_url});
  ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
  const auto record = nlohmann::json::parse(json_run.out);
  EXPECT_EQ(record.at("request_body").get<std::string>().back(), '\0');
#ifdef _WIN32
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto sent = vorlane_test::run_in_powershell(slurp(file));
  EXPECT_EQ(sent.url, record.at("request_url").get<std::string>());
  EXPECT_EQ(sent.body, record.at("request_body").get<std::string>());
  EXPECT_FALSE(sent.headers.empty());
#else
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.err, "种子请求的正文含有 NUL 字节，shell 参数无法携带，不能写成 curl 命令；请改用 --format json\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(file));
#endif
}

TEST_F(CliEndToEnd, NoSeedRequestExitsWithFourAndTheMessage) {
  vorlane_test::TempHome home;
  const auto file = home.path() / "never.json";
  const auto page_url = origin() + "/dp/B0CLINONE?no_seed=1";
  const auto run = vorlane({"amazon-rufus", "capture", "jp", "B0CLINONE", "--cdp-url", cdp_url(), "--page-url",
                            page_url, "--output", file.string()});
  EXPECT_EQ(run.exit_code, 4) << run.err;
  // The service's advice names no endpoint; the next step keeps this one.
  EXPECT_EQ(run.err, "未捕获 /rufus/cl/streaming。请先执行 vorlane amazon-rufus init JP，并在新窗口登录 Amazon 后重试；"
                     "同时确认目标站点支持 Rufus: " + page_url + "\n下一步：运行 vorlane amazon-rufus init JP --cdp-url " +
                     cdp_url() + "，在打开的标签页中登录后重试；vorlane amazon-rufus doctor JP --cdp-url " + cdp_url() +
                     " 可以检查是否已登录\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(file));

  // The suite's browser may hold a US login from another test: the DE site never has one.
  const auto watch = vorlane({"amazon-rufus", "watch", "de", "B0CLINONE", "--cdp-url", cdp_url(),
                              "--marketplace-url", server_->origin("www.amazon.de") + "/", "--page-url", page_url,
                              "--timeout", "2"});
  EXPECT_EQ(watch.exit_code, 4) << watch.err;
  EXPECT_EQ(watch.err, "未检测到登录：2 秒内没有看到 DE 站点的登录，商品页没有打开；请在 vorlane 打开的标签页中登录，"
                       "或加大 --timeout 后重试\n  原因：未捕获 /rufus/cl/streaming。已监听目标国家站点登录页并等待 2 秒；"
                       "请确认 DE 站点已登录且目标商品页支持 Rufus: " + page_url + "\n");

  // Logged in at once, but the product page sends nothing: the other stage.
  const auto seen = vorlane({"amazon-rufus", "watch", "us", "B0CLINONE", "--cdp-url", cdp_url(), "--marketplace-url",
                             origin() + "/ap/signin?login_after_ms=0", "--page-url", page_url, "--timeout", "4"});
  EXPECT_EQ(seen.exit_code, 4) << seen.err;
  EXPECT_EQ(seen.err, "已检测到登录并打开了商品页，但商品页在剩余时间内没有发出 Rufus 请求；请确认该商品页支持 Rufus "
                      "后重试：" + page_url + "\n  原因：未捕获 /rufus/cl/streaming。已监听目标国家站点登录页并等待 4 秒；"
                      "请确认 US 站点已登录且目标商品页支持 Rufus: " + page_url + "\n");
}

// Only the watched marketplace's pages tell whether the person is logged in:
// a greeting on another site or another marketplace, or a wording that marks a
// signed-out visitor in that marketplace's language, opens no product page. Each
// case has a browser of its own, never logged in, its other tab open before the
// call (headless Chromium takes one start address).
TEST_F(CliEndToEnd, WatchSeesTheLoginOnlyOnTheMarketplacesOwnPages) {
  struct Case {
    const char* name;
    const char* country;
    std::string marketplace;  // host and path of the login page
    std::string other_tab;    // host and path, or nothing
    int exit_code;
  };
  const std::string maria = "/?nav=Hello%2C%20Maria%20Account%20%26%20Lists";
  const Case cases[] = {
      {"a news site greets a name", "US", "www.amazon.com/", "www.news.example" + maria, 4},
      {"amazon.de greets a name while US is watched", "US", "www.amazon.com/",
       "www.amazon.de/?nav=Hallo%2C%20Maria%20Konto%20und%20Listen", 4},
      {"amazon.it greets a signed-out visitor", "IT", "www.amazon.it/?nav=Ciao%2C%20accedi%20Account%20e%20liste",
       "", 4},
      {"the marketplace itself greets a name", "US", "www.amazon.com" + maria, "", 0},
  };
  const auto at = [&](const std::string& host_and_path) {
    const auto slash = host_and_path.find('/');
    return server_->origin(host_and_path.substr(0, slash)) + host_and_path.substr(slash);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_requests();
    vorlane_test::TestBrowser browser(
        {.extra_args = {c.other_tab.empty() ? std::string("about:blank") : at(c.other_tab)}});
    vorlane_test::TempHome home;  // after the browser's start, which needs the real one
    if (!c.other_tab.empty()) {
      const auto host = c.other_tab.substr(0, c.other_tab.find('/')) + ":" + std::to_string(server_->port());
      ASSERT_TRUE(server_->wait_for([&](const auto& request) { return request.host == host; }, 10s)) << host;
    }
    const auto marketplace_host = c.marketplace.substr(0, c.marketplace.find('/'));
    const auto asin = "B0CLIHOST" + std::to_string(&c - cases);
    const auto page_url = server_->origin(marketplace_host) + "/dp/" + asin;
    const auto run = vorlane({"amazon-rufus", "watch", c.country, asin, "--cdp-url", browser.cdp_url(),
                              "--marketplace-url", at(c.marketplace), "--page-url", page_url, "--timeout", "3"});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // No login seen, so no product page was asked for.
    EXPECT_EQ(server_->requests_with_path_prefix("/dp/" + asin).empty(), c.exit_code != 0);
  }
}

// A product page that never reaches DOMContentLoaded: a seed it sent is
// printed; without one the time-out exits 4 in words of our own, the client's
// kept as the cause.
TEST_F(CliEndToEnd, StalledProductPageGivesItsSeedOrExitsWithFour) {
  vorlane_test::TempHome home;
  const auto with_seed = origin() + "/dp/B0CLISTALL?stall=1&seed_delay_ms=300";
  const auto sent = vorlane({"amazon-rufus", "capture", "us", "B0CLISTALL", "--cdp-url", cdp_url(), "--page-url",
                             with_seed, "--timeout", "4"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(nlohmann::json::parse(sent.out).at("tab_id"), vorlane_test::kDefaultTab);

  const auto without = origin() + "/dp/B0CLISTALL?stall=1&no_seed=1";
  const auto none = vorlane({"amazon-rufus", "capture", "us", "B0CLISTALL", "--cdp-url", cdp_url(), "--page-url",
                             without, "--timeout", "2"});
  EXPECT_EQ(none.exit_code, 4) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "商品页未在 2 秒内加载完成，未捕获 /rufus/cl/streaming；请检查网络或加大 --timeout 后重试：" +
                          without + "\n  原因：页面没有在时限内加载完成\n");
}

// The launch and close flags reach the operations: browsers launched through
// the wrapper on the owned profile, watched by the PIDs the wrapper records.
TEST_F(CliEndToEnd, LaunchAndCloseFlagsDecideWhatIsStartedAndWhatStays) {
  vorlane_test::TempHome home;
  const auto wrapper = vorlane_test::chromium_wrapper_path().string();
  const auto page_url = origin() + "/dp/B0CLILNCH1";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    bool launched;
    bool stays_open;
  };
  const Case cases[] = {
      {"capture --launch closes what it launched", {"capture", "US", "B0CLILNCH1", "--launch"}, 0, true, false},
      {"capture --keep-chrome-open", {"capture", "US", "B0CLILNCH1", "--launch", "--keep-chrome-open"}, 0, true, true},
      {"capture --new-chrome", {"capture", "US", "B0CLILNCH1", "--new-chrome"}, 0, true, false},
      {"watch launches and leaves it open", {"watch", "US", "B0CLILNCH1", "--timeout", "20"}, 0, true, true},
      {"watch --close-browser", {"watch", "US", "B0CLILNCH1", "--timeout", "20", "--close-browser"}, 0, true, false},
      {"watch --no-launch", {"watch", "US", "B0CLILNCH1", "--timeout", "1", "--no-launch"}, 3, false, false},
      {"capture without --launch", {"capture", "US", "B0CLILNCH1", "--timeout", "1"}, 3, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorlane_test::LaunchedBrowserWatch launched;
    const auto port = std::to_string(vorlane_test::free_port());
    std::vector<std::string> args{"amazon-rufus"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--cdp-url", "http://127.0.0.1:" + port, "--chrome-path", wrapper, "--page-url",
                             page_url});
    if (c.args.front() == "watch") {
      args.insert(args.end(), {"--marketplace-url", origin() + "/ap/signin?login_after_ms=0"});
    }
    const auto run = vorlane(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(!launched.pids().empty(), c.launched);
    if (c.launched) {
      const auto recorded = launched.recorded_args();
      EXPECT_NE(std::find(recorded.begin(), recorded.end(), "--remote-debugging-port=" + port), recorded.end());
      EXPECT_NE(std::find(recorded.begin(), recorded.end(),
                          "--user-data-dir=" +
                              (home.path() / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + port)).string()),
                recorded.end());
    }
    if (c.stays_open) {
      EXPECT_FALSE(launched.wait_all_exited(1500ms));
    } else {
      EXPECT_TRUE(launched.wait_all_exited(15s));
    }
    launched.kill_all();
    launched.wait_all_exited(15s);
  }
}

// A person's browser holds the port: the browser this call starts cannot take
// it (Chromium then listens on [::1] only, or hands over to the browser on its
// profile). The call must neither work in nor close the person's browser, and
// must not leave its own one running.
TEST_F(CliEndToEnd, NewChromeOnAPortAnotherBrowserHoldsStopsOnlyItsOwnBrowser) {
  vorlane_test::TempHome home;
  vorlane_test::TestBrowser person;
  vorlane_test::LaunchedBrowserWatch launched;
  const auto pages_before = page_count(person.port());
  const auto run = vorlane({"amazon-rufus", "capture", "US", "B0CLIPORT1", "--new-chrome", "--cdp-url",
                            person.cdp_url(), "--chrome-path", vorlane_test::chromium_wrapper_path().string(),
                            "--page-url", origin() + "/dp/B0CLIPORT1"});
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_EQ(run.err.rfind("Chrome CDP 端口已被另一个浏览器占用，已关闭本次启动的浏览器：" + person.cdp_url() + "\n", 0), 0u)
      << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(launched.pids().empty());
  EXPECT_FALSE(launched.any_alive()) << "the browser this call started outlived it";
  EXPECT_TRUE(person.alive());
  EXPECT_TRUE(vorlane_test::wait_for_cdp_port(person.port(), 2s));
  EXPECT_EQ(page_count(person.port()), pages_before) << "a tab was opened in the person's browser";
}

// Browser.close answers while the browser still writes its profile: a
// clear-profile right after the capture must find it gone, and nothing
// written back afterwards.
TEST_F(CliEndToEnd, ClearProfileRightAfterACaptureThatClosedItsBrowserDeletesItForGood) {
  vorlane_test::TempHome home;
  vorlane_test::LaunchedBrowserWatch launched;
  const auto port = std::to_string(vorlane_test::free_port());
  const auto cdp = "http://127.0.0.1:" + port;
  const auto profile = home.path() / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + port);
  const auto run = vorlane({"amazon-rufus", "capture", "US", "B0CLICLR01", "--launch", "--cdp-url", cdp,
                            "--chrome-path", vorlane_test::chromium_wrapper_path().string(), "--page-url",
                            origin() + "/dp/B0CLICLR01"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(launched.any_alive()) << "still running when the capture returned";
  const auto clear = vorlane({"amazon-rufus", "clear-profile", "--cdp-url", cdp});
  ASSERT_EQ(clear.exit_code, 0) << clear.err;
  EXPECT_EQ(nlohmann::json::parse(clear.out).at("deleted"), true);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(profile)) << "written back after the deletion";
}

// A password in the CDP URL is never shown: not in a failure, not in init's hint.
TEST_F(CliEndToEnd, APasswordInTheCdpUrlIsNeverShown) {
  const auto with_password = [](const std::string& url) {
    return "http://user:secret@" + url.substr(std::string("http://").size());
  };
  const auto init = vorlane({"amazon-rufus", "init", "us", "--no-launch", "--cdp-url", with_password(cdp_url()),
                             "--marketplace-url", origin() + "/", "--timeout", "20"});
  EXPECT_EQ(init.exit_code, 0) << init.err;
  EXPECT_NE(init.err.find("--cdp-url " + cdp_url() + "\n"), std::string::npos) << init.err;

  const vorlane_test::ReservedPort nothing_listens;
  const auto failed = vorlane({"amazon-rufus", "capture", "US", "B0X", "--cdp-url",
                               with_password(nothing_listens.http_url()), "--timeout", "1"});
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.err.rfind("Chrome CDP 端点不可用: " + nothing_listens.http_url() + "\n", 0), 0u) << failed.err;

  const auto usage = vorlane({"amazon-rufus", "capture", "US", "B0X", "--cdp-url", "http://user:secret@127.0.0.1:70000"});
  EXPECT_EQ(usage.exit_code, 2);
  for (const auto* run : {&init, &failed, &usage}) EXPECT_EQ(run->err.find("secret"), std::string::npos) << run->err;
}

// A preference file the browser could not have written (not UTF-8) stops the
// launch, naming the file and the byte; clear-profile is the way out.
TEST(CliCommandLine, BrokenPreferencesStopTheLaunchAndClearProfileIsTheWayOut) {
  vorlane_test::TempHome home;
  vorlane_test::LaunchedBrowserWatch launched;
  const vorlane_test::ReservedPort nothing_listens;
  const auto port = std::to_string(nothing_listens.port());
  const auto preferences =
      home.path() / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + port) / "Default" / "Preferences";
  fs::create_directories(preferences.parent_path());
  std::ofstream(preferences, std::ios::binary) << "{\"a\":\"\xFF\"}";

  const auto run = vorlane({"amazon-rufus", "init", "US", "--launch", "--cdp-url", nothing_listens.http_url(),
                            "--chrome-path", vorlane_test::chromium_wrapper_path().string()});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.err, "Chrome 偏好文件不是有效的 UTF-8 文本：" + preferences.string() + "（偏移 6 处的字节 0xff）\n");
  EXPECT_TRUE(launched.pids().empty());

  const auto cleared = vorlane({"amazon-rufus", "clear-profile", "--cdp-url", nothing_listens.http_url()});
  EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_FALSE(fs::exists(preferences));
}

TEST(CliCommandLine, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string in_err;
  };
  const Case cases[] = {
      {{"amazon-rufus", "init", "XX"}, "US, CA, MX, BR, UK, GB, DE, FR, IT, ES, NL, SE, PL, BE, IE, TR, AE, SA, EG, IN, JP, AU, SG"},
      {{"amazon-rufus", "capture", "US", "B0/../../x"}, "无效的 ASIN"},
      {{"amazon-rufus", "watch", "US", "B0 X"}, "无效的 ASIN"},
      {{"amazon-rufus", "watch", "US"}, "缺少必填参数：ASIN\n"},
      {{"amazon-rufus", "capture", "US", "B0X", "--format", "xml"}, "参数值无效：--format: 应为 json 或 curl，而不是 xml\n"},
      {{"amazon-rufus", "capture", "US", "B0X", "--timeout", "soon"},
       "参数值无效：--timeout: 应为 0 到 86400 之间的整数秒数，而不是 soon\n"},
      {{"amazon-rufus", "capture", "US", "B0X", "--timeout", "86401"}, "而不是 86401\n"},
      {{"amazon-rufus", "capture", "US", "B0X", "--timeout", "-1"}, "参数值无效"},
      {{"amazon-rufus", "capture", "US", "B0X", "--page-url", "javascript:alert(1)"}, "无效的 --page-url"},
      {{"amazon-rufus", "init", "US", "--cdp-url", "http://127.0.0.1:70000"}, "无效的 --cdp-url"},
      // Port 0 names no browser; a launched browser listens on 127.0.0.1 only.
      {{"amazon-rufus", "capture", "US", "B0X", "--new-chrome", "--cdp-url", "http://127.0.0.1:0"}, "无效的 --cdp-url 端口"},
      {{"amazon-rufus", "init", "US", "--cdp-url", "http://[::1]:9555"}, "--cdp-url 的主机 ::1 上无法启动浏览器"},
      {{"amazon-rufus", "capture", "US", "B0X", "--new-chrome", "--cdp-url", "http://192.0.2.1:9555"}, "127.0.0.1"},
      {{"amazon-rufus", "watch", "US", "B0X", "--cdp-url", "http://127.0.0.2:9555"}, "--no-launch"},
      // The DevTools endpoint speaks plain HTTP only.
      {{"amazon-rufus", "storage-state", "US", "--cdp-url", "https://127.0.0.1:9222"}, "无效的 --cdp-url"},
      // "/json/version" would land inside the query or fragment.
      {{"amazon-rufus", "doctor", "--cdp-url", "http://127.0.0.1:9222?x"},
       "无效的 --cdp-url: http://127.0.0.1:9222?x；CDP 地址不能带 ? 查询或 # 片段"},
      {{"amazon-rufus", "capture", "US", "B0X", "--cdp-url", "http://127.0.0.1:9222/#f"}, "不能带 ? 查询或 # 片段"},
      {{"amazon-rufus", "clear-profile", "--cdp-url", "http://127.0.0.1:9222?"}, "不能带 ? 查询或 # 片段"},
      {{"amazon-rufus", "storage-state", "US", "--bogus"}, "无法识别的参数：--bogus\n"},
      {{"amazon-rufus", "watch", "US", "B0X", "--output", "/nonexistent-vorlane-dir/x.json"}, "--output"},
      {{"amazon-rufus", "capture", "US", "B0X", "--output", "/"}, "--output"},
      {{"completion", "fish"}, "参数值无效：SHELL: 应为 bash 或 zsh，而不是 fish\n"},
      {{"completion"}, "缺少必填参数：SHELL\n"},
  };
  for (const auto& c : cases) {
    const auto run = vorlane(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(run.exit_code, 2) << joined << run.err;
    EXPECT_NE(run.err.find(c.in_err), std::string::npos) << joined << run.err;
    EXPECT_EQ(run.out, "") << joined;
  }
}

// What a person types before they know the commands: a near miss is named
// with the command meant, a command group alone or `help` shows the same help
// as --help, and nothing of it goes to a file or waits for a browser.
TEST(CliCommandLine, CommandsAPersonMistypesOrAsksAbout) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;                   // all of standard error
    std::vector<std::string> same_as;  // standard output equals this command line's, when given
  };
  const std::string see_help = "使用 --help 查看用法。\n";
  const Case cases[] = {
      {{"amazon-rufus", "captur", "US", "B0X"}, 2, "未知子命令 \"captur\"，是否想输入 capture？\n" + see_help, {}},
      {{"amazon-rufus", "Watch", "US", "B0X"}, 2, "未知子命令 \"Watch\"，是否想输入 watch？\n" + see_help, {}},
      {{"amazon-rufus", "stor", "US"}, 2, "未知子命令 \"stor\"，是否想输入 storage-state？\n" + see_help, {}},
      // The group left out: the command one level down is meant.
      {{"capture", "US", "B0X"}, 2, "未知子命令 \"capture\"，是否想输入 amazon-rufus capture？\n" + see_help, {}},
      {{"amazon", "init", "US"}, 2, "未知子命令 \"amazon\"，是否想输入 amazon-rufus？\n" + see_help, {}},
      {{"amazon-rufus", "frobnicate"}, 2,
       "未知子命令 \"frobnicate\"；可用的子命令：init, watch, capture, storage-state, clear-profile, doctor\n" +
           see_help,
       {}},
      {{"amazon-rufus", "x\x1b[2J"}, 2,
       "未知子命令 \"x\\x1b[2J\"；可用的子命令：init, watch, capture, storage-state, clear-profile, doctor\n" +
           see_help,
       {}},
      {{}, 0, "", {"--help"}},
      {{"help"}, 0, "", {"--help"}},
      {{"amazon-rufus"}, 0, "", {"amazon-rufus", "--help"}},
      {{"help", "amazon-rufus"}, 0, "", {"amazon-rufus", "--help"}},
      {{"help", "amazon-rufus", "capture"}, 0, "", {"amazon-rufus", "capture", "--help"}},
      {{"help", "doctor"}, 0, "", {"amazon-rufus", "doctor", "--help"}},
      {{"help", "help"}, 0, "", {"help", "--help"}},
      {{"help", "amazon-rufus", "captur"}, 2, "未知子命令 \"captur\"，是否想输入 capture？\n", {}},
      {{"-v"}, 0, "", {"--version"}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto run = vorlane(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.err, c.err);
    if (c.same_as.empty()) {
      EXPECT_EQ(run.out, "");
    } else {
      const auto reference = vorlane(c.same_as);
      ASSERT_EQ(reference.exit_code, 0);
      EXPECT_EQ(run.out, reference.out);
    }
  }
  // A group's help lists what it holds.
  const auto top = vorlane({}).out;
  for (const char* listed : {"用法: vorlane [选项] [子命令]", "\n  amazon-rufus ", "\n  help ", "VORLANE_CDP_URL",
                             "VORLANE_RUFUS_DEBUG_PAGES", "NO_COLOR"}) {
    EXPECT_NE(top.find(listed), std::string::npos) << listed << "\n" << top;
  }
  const auto rufus = vorlane({"amazon-rufus"}).out;
  for (const char* listed : {"\n  init ", "\n  watch ", "\n  capture ", "\n  storage-state ", "\n  clear-profile ",
                             "\n  doctor "}) {
    EXPECT_NE(rufus.find(listed), std::string::npos) << listed << "\n" << rufus;
  }
}

// Settings a person makes once: VORLANE_CDP_URL stands for a --cdp-url not
// given, and --quiet leaves only the result. clear-profile needs no browser:
// the profile it names tells which endpoint it took.
TEST(CliCommandLine, TheCdpUrlSettingAndQuietOnEveryCommand) {
  vorlane_test::TempHome home;
  const auto profile_of = [&](const std::string& port) {
    return (home.path() / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + port)).string();
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_code;
    std::string profile_port;  // of the profile named on standard output
    std::string err_start;     // standard error begins with this
  };
  const Case cases[] = {
      {"the setting", {"clear-profile"}, {{"VORLANE_CDP_URL", "http://127.0.0.1:9311"}}, 0, "9311", "没有需要删除"},
      {"the option wins", {"clear-profile", "--cdp-url", "http://127.0.0.1:9312"},
       {{"VORLANE_CDP_URL", "http://127.0.0.1:9311"}}, 0, "9312", "没有需要删除"},
      {"an empty setting is none", {"clear-profile"}, {{"VORLANE_CDP_URL", ""}}, 0, "9222", "没有需要删除"},
      {"quiet", {"clear-profile", "--quiet"}, {{"VORLANE_CDP_URL", "http://127.0.0.1:9313"}}, 0, "9313", ""},
      {"a bad setting is named", {"clear-profile"}, {{"VORLANE_CDP_URL", "http://127.0.0.1:70000"}}, 2, "",
       "无效的 环境变量 VORLANE_CDP_URL 端口：http://127.0.0.1:70000"},
      {"a setting that is no URL", {"doctor", "-q"}, {{"VORLANE_CDP_URL", "ftp://127.0.0.1:9222"}}, 2, "",
       "无效的 环境变量 VORLANE_CDP_URL: ftp://127.0.0.1:9222"},
      {"no launch away from 127.0.0.1", {"init", "US"}, {{"VORLANE_CDP_URL", "http://192.0.2.1:9555"}}, 2, "",
       "环境变量 VORLANE_CDP_URL 的主机 192.0.2.1 上无法启动浏览器"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"amazon-rufus"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = vorlane(args, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << run.err;
    if (c.err_start.empty()) EXPECT_EQ(run.err, "");
    if (!c.profile_port.empty()) {
      EXPECT_EQ(nlohmann::json::parse(run.out).at("profile_dir"), profile_of(c.profile_port)) << run.out;
    }
  }
  // An endpoint that does not answer is the setting's, named as such.
  const vorlane_test::ReservedPort nothing_listens;
  const auto failed = vorlane({"amazon-rufus", "capture", "US", "B0X", "--timeout", "1", "--quiet"},
                              {{"VORLANE_CDP_URL", nothing_listens.http_url()}});
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.err.rfind("Chrome CDP 端点不可用: " + nothing_listens.http_url() + "\n", 0), 0u) << failed.err;
  // Every command takes --quiet.
  for (const auto* command : {"init", "watch", "capture", "storage-state", "clear-profile", "doctor"}) {
    const auto help = vorlane({"amazon-rufus", command, "--help"}).out;
    EXPECT_NE(help.find("-q,--quiet"), std::string::npos) << command;
  }
}

TEST(CliCommandLine, HelpOnEveryLevelAndVersion) {
  for (const std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"amazon-rufus", "--help"}, {"amazon-rufus", "init", "--help"},
        {"amazon-rufus", "watch", "--help"}, {"amazon-rufus", "capture", "-h"},
        {"amazon-rufus", "storage-state", "--help"}, {"amazon-rufus", "clear-profile", "--help"}}) {
    const auto run = vorlane(args);
    EXPECT_EQ(run.exit_code, 0) << args.back();
    EXPECT_NE(run.out.find("用法"), std::string::npos) << run.out;
  }
  const auto watch_help = vorlane({"amazon-rufus", "watch", "--help"}).out;
  EXPECT_NE(watch_help.find("300"), std::string::npos);
  EXPECT_NE(watch_help.find("--close-browser"), std::string::npos);
  // Types and ranges in the help speak the messages' language too.
  const auto capture_help = vorlane({"amazon-rufus", "capture", "--help"}).out;
  EXPECT_NE(capture_help.find("--timeout 整数:0 到 86400=30"), std::string::npos) << capture_help;
  EXPECT_NE(capture_help.find("--format 文本:json 或 curl=json"), std::string::npos) << capture_help;
  for (const char* english : {"INT", "TEXT"}) EXPECT_EQ(capture_help.find(english), std::string::npos) << english;
  // The completion command writes files the build installs; it is no command of the user's.
  EXPECT_EQ(vorlane({"--help"}).out.find("completion"), std::string::npos);
  EXPECT_EQ(vorlane({"completion", "bash"}).exit_code, 0);
  const auto version = vorlane({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_NE(version.out.find("vorlane "), std::string::npos);
}

TEST(CliCommandLine, MissingBrowserExitsWithThreeAndTheNotFoundMessage) {
  vorlane_test::TempHome home;
  const auto port = std::to_string(vorlane_test::free_port());
  const auto run = vorlane({"amazon-rufus", "init", "US", "--launch", "--cdp-url", "http://127.0.0.1:" + port},
                           {{"PATH", ""}});
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_EQ(run.err, std::string(kNotFoundMessage) + "\n");
}

TEST(CliCommandLine, NoBrowserListeningExitsWithThreeAndTheCause) {
  const vorlane_test::ReservedPort nothing_listens;
  const auto cdp_url = nothing_listens.http_url();
  const auto run = vorlane({"amazon-rufus", "capture", "US", "B0X", "--cdp-url", cdp_url, "--timeout", "1"});
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_EQ(run.err.rfind("Chrome CDP 端点不可用: " + cdp_url + "\n  原因：", 0), 0u) << run.err;
  // Not a terminal: no countdown on standard error.
  EXPECT_EQ(run.err.find('\r'), std::string::npos);

  // Any host may be attached to; only a launch needs the IPv4 loopback address.
  const auto ipv6 = "http://[::1]:" + std::to_string(nothing_listens.port());
  const auto attach_only = vorlane({"amazon-rufus", "init", "US", "--no-launch", "--cdp-url", ipv6, "--timeout", "1"});
  EXPECT_EQ(attach_only.exit_code, 3) << attach_only.err;
  EXPECT_EQ(attach_only.err.rfind("Chrome CDP 端点不可用: " + ipv6 + "\n", 0), 0u) << attach_only.err;
}

// The addresses of the browser's tabs, in order.
std::multiset<std::string> tab_urls(int port) {
  std::multiset<std::string> urls;
  const auto answer = vorlane_test::local_http_get(port, "/json/list");
  if (!answer) return urls;
  for (const auto& target : nlohmann::json::parse(answer->body))
    if (target.value("type", "") == "page") urls.insert(target.value("url", ""));
  return urls;
}

// After each command only the tabs it keeps are left: the start tab of a
// browser it launched is closed; the login, product and reused tabs stay, and so
// does a tab storage-state had to open.
TEST_F(CliEndToEnd, EachCommandLeavesOnlyTheTabsItKeeps) {
  vorlane_test::TempHome home;
  vorlane_test::LaunchedBrowserWatch launched;
  const auto wrapper = vorlane_test::chromium_wrapper_path().string();
  const int port = vorlane_test::free_port();
  const auto cdp = "http://127.0.0.1:" + std::to_string(port);
  const auto signin = origin() + "/ap/signin";
  const auto product = origin() + "/dp/B0CLITABS";

  const auto init = vorlane({"amazon-rufus", "init", "us", "--cdp-url", cdp, "--chrome-path", wrapper,
                             "--marketplace-url", signin, "--timeout", "20"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  ASSERT_EQ(launched.pids().size(), 1u);
  EXPECT_EQ(tab_urls(port), (std::multiset<std::string>{signin})) << "the launched browser's start tab stayed";

  const auto watch = vorlane({"amazon-rufus", "watch", "us", "B0CLITABS", "--cdp-url", cdp, "--marketplace-url",
                              signin + "?login_after_ms=0", "--page-url", product, "--timeout", "20"});
  ASSERT_EQ(watch.exit_code, 0) << watch.err;
  EXPECT_EQ(tab_urls(port), (std::multiset<std::string>{signin, signin + "?login_after_ms=0", product}));

  const auto state = vorlane({"amazon-rufus", "storage-state", "us", "--cdp-url", cdp, "--marketplace-url", signin});
  ASSERT_EQ(state.exit_code, 0) << state.err;
  EXPECT_EQ(tab_urls(port).size(), 3u) << "storage-state reuses the first tab";
  const auto products = tab_urls(port).count(product);  // the first tab may have been the product tab

  const auto capture = vorlane({"amazon-rufus", "capture", "us", "B0CLITABS", "--cdp-url", cdp, "--page-url", product});
  ASSERT_EQ(capture.exit_code, 0) << capture.err;
  EXPECT_EQ(tab_urls(port).count(product), products + 1) << "capture keeps its product tab";
  EXPECT_EQ(tab_urls(port).size(), 4u);

  // A browser without any tab: storage-state opens one and leaves it showing the
  // marketplace. A browser with a window quits with its last tab, so only a
  // headless one can be left with none.
  const char* headed = std::getenv("VORLANE_TEST_HEADED");
  if (headed == nullptr || std::string(headed) != "1") {
    for (const auto& target : nlohmann::json::parse(vorlane_test::local_http_get(port, "/json/list")->body))
      if (target.value("type", "") == "page") vorlane_test::local_http_get(port, "/json/close/" + target.value("id", ""));
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !tab_urls(port).empty() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(tab_urls(port), std::multiset<std::string>{});
    const auto read_through = vorlane({"amazon-rufus", "storage-state", "us", "--cdp-url", cdp, "--marketplace-url", signin});
    ASSERT_EQ(read_through.exit_code, 0) << read_through.err;
    EXPECT_TRUE(nlohmann::json::parse(read_through.out).contains("cookies"));
    EXPECT_EQ(tab_urls(port), std::multiset<std::string>{signin});
  }

  // capture on a browser it launches and keeps: its product tab alone.
  vorlane_test::LaunchedBrowserWatch kept;
  const int kept_port = vorlane_test::free_port();
  const auto keep = vorlane({"amazon-rufus", "capture", "us", "B0CLITABS", "--launch", "--keep-chrome-open",
                             "--cdp-url", "http://127.0.0.1:" + std::to_string(kept_port), "--chrome-path", wrapper,
                             "--page-url", product});
  ASSERT_EQ(keep.exit_code, 0) << keep.err;
  EXPECT_EQ(tab_urls(kept_port), (std::multiset<std::string>{product}));
  kept.kill_all();
  launched.kill_all();
}

// What a person's --cdp-url may point at that is no browser, each cause in
// Chinese, then the commands that help, for that same endpoint.
TEST(CliCommandLine, EndpointsThatAreNoBrowserAreExplainedInChineseWithTheNextStep) {
  vorlane_test::TempHome home;
  vorlane_test::MarketplaceServer web({.https = false, .builtin_pages = false});  // some web server on the port
  vorlane_test::MarketplaceServer forbidding({.https = false, .builtin_pages = false});
  forbidding.serve("/json/version", {.status = 403, .body = "forbidden"});
  vorlane_test::MarketplaceServer not_json({.https = false, .builtin_pages = false});
  not_json.serve("/json/version", {.content_type = "text/html", .body = "<html>router login</html>"});
  vorlane_test::MarketplaceServer no_socket({.https = false, .builtin_pages = false});
  no_socket.serve("/json/version", {.content_type = "application/json",
                                    .body = R"({"Browser": "Chrome/1", "webSocketDebuggerUrl": "ws://127.0.0.1:)" +
                                            std::to_string(no_socket.port()) + R"(/devtools/browser/x"})"});
  const vorlane_test::ReservedPort nothing_listens;
  const auto at = [](int port) { return "http://127.0.0.1:" + std::to_string(port); };
  struct Case {
    const char* name;
    std::string cdp_url;
    std::string first_line;
    std::string cause;
  };
  const Case cases[] = {
      {"nothing listens", nothing_listens.http_url(), "Chrome CDP 端点不可用: " + nothing_listens.http_url(),
       "请求 " + nothing_listens.http_url() + "/json/version 失败：连接被拒绝，该端口上没有程序在监听"},
      {"a web server", at(web.port()), "无法连接 Chrome CDP: " + at(web.port()),
       "端点没有 /json/version（HTTP 404），也没有 DevToolsActivePort 文件给出该端口的 WebSocket 地址：它可能不是浏览器的远程调试端口"},
      {"403", at(forbidding.port()), "无法连接 Chrome CDP: " + at(forbidding.port()),
       "端点的 /json/version 返回 HTTP 403，它不是 Chrome/Edge 的调试端点"},
      {"not JSON", at(not_json.port()), "无法连接 Chrome CDP: " + at(not_json.port()),
       "端点的 /json/version 没有给出浏览器的 WebSocket 地址，它不像 Chrome/Edge 的调试端点"},
      {"no WebSocket", at(no_socket.port()), "无法连接 Chrome CDP: " + at(no_socket.port()),
       "与浏览器建立 WebSocket 连接失败"},
  };
  for (const auto& c : cases) {
    const auto run = vorlane({"amazon-rufus", "capture", "us", "B0X", "--cdp-url", c.cdp_url, "--timeout", "1"});
    EXPECT_EQ(run.exit_code, 3) << c.name << ": " << run.err;
    EXPECT_EQ(run.err, c.first_line + "\n  原因：" + c.cause + "\n下一步：运行 vorlane amazon-rufus doctor US --cdp-url " +
                           c.cdp_url + " 查看问题所在；或运行 vorlane amazon-rufus init US --cdp-url " + c.cdp_url +
                           " 启动浏览器并登录，然后重试\n")
        << c.name;
    for (const char* english : {"the ", "refused", "serves", "answered", "cannot", "failed", "WebSocket connect"})
      EXPECT_EQ(run.err.find(english), std::string::npos) << c.name << ": " << english << " in " << run.err;
  }
  // A command that may launch gets no advice to launch.
  const auto watch = vorlane({"amazon-rufus", "watch", "de", "B0X", "--cdp-url", at(web.port()), "--timeout", "1"});
  EXPECT_EQ(watch.exit_code, 3) << watch.err;
  EXPECT_TRUE(watch.err.ends_with("\n下一步：运行 vorlane amazon-rufus doctor DE --cdp-url " + at(web.port()) + " 查看问题所在\n"))
      << watch.err;
}

}  // namespace
