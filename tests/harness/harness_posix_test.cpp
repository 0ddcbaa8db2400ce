// Tests of the end-to-end harness itself: the imitation marketplace over real
// TLS, real headless Chromium reaching it under marketplace host names, and the
// clean-up of browsers by PID. POSIX only: its TLS client is OpenSSL, which
// mingw lacks, and it starts processes with posix_spawn.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/marketplace_pages.hpp"
#include "support/marketplace_server.hpp"
#include "support/test_browser.hpp"

namespace vorlane_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (beast::iequals(n, name)) return v;
    return "";
  }
};

// A plain client of its own, with SNI and the Host header of a marketplace name.
Answer fetch(const MarketplaceServer& server, const std::string& host, const std::string& target,
             std::vector<std::pair<std::string, std::string>> extra_headers = {},
             http::verb method = http::verb::get, std::string body = "", bool https = true) {
  asio::io_context ioc;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port()));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, host + ":" + std::to_string(server.port()));
  for (const auto& [n, v] : extra_headers) req.set(n, v);
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  // Blocking calls ignore the stream's expiry; a socket time-out bounds them.
  auto bound = [](asio::ip::tcp::socket& socket) {
    timeval tv{10, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  };
  if (https) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    beast::get_lowest_layer(stream).expires_after(10s);
    beast::get_lowest_layer(stream).connect(endpoint);
    bound(beast::get_lowest_layer(stream).socket());
    stream.handshake(asio::ssl::stream_base::client);
    http::write(stream, req);
    http::read(stream, buffer, res);
  } else {
    beast::tcp_stream stream(ioc);
    stream.expires_after(10s);
    stream.connect(endpoint);
    bound(stream.socket());
    http::write(stream, req);
    http::read(stream, buffer, res);
  }
  Answer a;
  a.status = res.result_int();
  a.body = res.body();
  for (const auto& f : res) a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return a;
}

TEST(MarketplaceServer, HomeNavFollowsLoginCookieAndQuery) {
  MarketplaceServer server;
  struct Case {
    std::string target;
    std::string cookie;
    std::string expected_nav;  // HTML-escaped, as served; empty: no nav-tools element
  };
  const std::vector<Case> cases = {
      {"/", "", "Hello, Sign in Account &amp; Lists"},
      {"/", "session-id=1; at-main=Atza|x", "Hello, Maria Account &amp; Lists"},
      {"/", "xat-main=1", "Hello, Sign in Account &amp; Lists"},
      {"/?nav=Hallo%2C%20Anmelden", "at-main=1", "Hallo, Anmelden"},
      {"/?nav=%E3%81%93%E3%82%93%E3%81%AB%E3%81%A1%E3%81%AF%E3%80%81%E3%83%AD%E3%82%B0%E3%82%A4%E3%83%B3", "",
       "\u3053\u3093\u306b\u3061\u306f\u3001\u30ed\u30b0\u30a4\u30f3"},
      {"/?nav=%20%0A%09", "", " \n\t"},
      {"/?nav=%3Cb%3E", "", "&lt;b&gt;"},
      {"/?no_nav=1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " cookie=" + c.cookie);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
    Answer a = fetch(server, "www.amazon.com", c.target, headers);
    EXPECT_EQ(a.status, 200);
    if (c.expected_nav.empty()) {
      EXPECT_EQ(a.body.find("nav-tools"), std::string::npos);
    } else {
      EXPECT_NE(a.body.find("<div id=\"nav-tools\">" + c.expected_nav + "</div>"), std::string::npos) << a.body;
    }
  }
}

TEST(MarketplaceServer, SetLoginCookieTakesTheParentDomainOfTheHost) {
  MarketplaceServer server;
  struct Case {
    std::string host, target, expected;
  };
  const std::vector<Case> cases = {
      {"www.amazon.com", "/test/set-login",
       "at-main=test-login-token; Domain=.amazon.com; Path=/; Secure; SameSite=None"},
      {"www.amazon.co.jp", "/test/set-login", "at-main=test-login-token; Domain=.amazon.co.jp; Path=/; Secure; SameSite=None"},
      {"amazon.de", "/test/set-login?name=sso-state-main&value=v", "sso-state-main=v; Domain=.amazon.de; Path=/; Secure; SameSite=None"},
      {"www.amazon.com", "/test/set-login?domain=host", "at-main=test-login-token; Path=/; Secure; SameSite=None"},
      {"www.amazon.com", "/test/set-login?domain=.b.d", "at-main=test-login-token; Domain=.b.d; Path=/; Secure; SameSite=None"},
      {"localhost", "/test/set-login", "at-main=test-login-token; Path=/; Secure; SameSite=None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.target);
    EXPECT_EQ(fetch(server, c.host, c.target).header("Set-Cookie"), c.expected);
  }
}

TEST(MarketplaceServer, RecordsRequestsAndRoutesLaterHandlersFirst) {
  MarketplaceServer server;
  server.serve("/custom", Response{.status = 201, .body = "first"});
  server.handle("/custom", [](const ReceivedRequest& r) { return Response{.status = 202, .body = "second " + r.body}; });
  server.serve("/", Response{.body = "replaced home"});

  Answer a = fetch(server, "WWW.Amazon.DE", "/custom?x=1", {{"X-Custom-Header", "Value"}}, http::verb::post,
                   "{\"a\":1}");
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, "second {\"a\":1}");
  EXPECT_EQ(fetch(server, "www.amazon.com", "/").body, "replaced home");
  EXPECT_EQ(fetch(server, "www.amazon.com", "/nothing-here").status, 404);

  auto recorded = server.requests_with_path_prefix("/custom");
  ASSERT_EQ(recorded.size(), 1u);
  const auto& r = recorded[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.host, "www.amazon.de:" + std::to_string(server.port()));
  EXPECT_EQ(r.target, "/custom?x=1");
  EXPECT_EQ(r.path, "/custom");
  EXPECT_EQ(r.headers.at("x-custom-header"), "Value");
  EXPECT_EQ(r.body, "{\"a\":1}");
  EXPECT_TRUE(r.tls);
  EXPECT_EQ(server.requests().size(), 3u);
  server.clear_requests();
  EXPECT_TRUE(server.requests().empty());
}

TEST(MarketplaceServer, StreamingAnswerDependsOnlyOnTheBody) {
  MarketplaceServer server;
  auto post = [&](const std::string& host, const std::string& body) {
    return fetch(server, host, "/rufus/cl/streaming?x=1", {}, http::verb::post, body);
  };
  Answer a = post("www.amazon.com", "{\"q\":1}");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.header("Content-Type").find("text/event-stream"), std::string::npos);
  EXPECT_EQ(post("www.amazon.de", "{\"q\":1}").body, a.body);
  EXPECT_NE(post("www.amazon.com", "{\"q\":2}").body, a.body);
}

TEST(MarketplaceServer, PlainHttpWithoutBuiltinPages) {
  MarketplaceServer server(MarketplaceServer::Options{.https = false, .builtin_pages = false});
  EXPECT_EQ(server.origin("localhost"), "http://localhost:" + std::to_string(server.port()));
  EXPECT_EQ(fetch(server, "localhost", "/", {}, http::verb::get, "", false).status, 404);
  server.serve("/x", Response{.body = "plain"});
  EXPECT_EQ(fetch(server, "localhost", "/x", {}, http::verb::get, "", false).body, "plain");
  EXPECT_FALSE(server.requests().back().tls);
}

TEST(MarketplaceServer, SlowAndUnansweredRequestsDoNotHoldUpOthers) {
  // Declared before the server: the server goes first, and the connections it
  // closes end these clients.
  std::vector<std::future<void>> held;
  MarketplaceServer server;
  server.serve("/held", Response{.never_answer = true});
  // Unanswered requests on many connections, and a slow one.
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::async(std::launch::async, [&server, i] {
      try {
        fetch(server, "www.amazon.com", i % 2 ? "/hang" : "/held");
      } catch (const std::exception&) {
        // the client's own time-out ends it
      }
    }));
  }
  auto slow_start = std::chrono::steady_clock::now();
  auto slow = std::async(std::launch::async, [&] { return fetch(server, "www.amazon.com", "/slow?ms=1500"); });
  ASSERT_TRUE(server.wait_for_requests("/h", 8, 10s));
  ASSERT_TRUE(server.wait_for_request("/slow", 10s));

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(fetch(server, "www.amazon.com", "/blank").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);

  Answer s = slow.get();
  EXPECT_EQ(s.status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - slow_start, 1500ms);
}

TEST(MarketplaceServer, DestructorReturnsWithConnectionsHeldOpen) {
  auto server = std::make_unique<MarketplaceServer>();
  std::atomic<bool> done{false};
  auto client = std::async(std::launch::async, [&] {
    try {
      fetch(*server, "www.amazon.com", "/hang");
    } catch (const std::exception&) {
    }
    done = true;
  });
  ASSERT_TRUE(server->wait_for_request("/hang", 10s));
  auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The closed connection ends the client's read well before its own time-out.
  EXPECT_EQ(client.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done);
}

TEST(MarketplacePages, QueryAndCookieHelpers) {
  EXPECT_EQ(query_value("/p?a=1&b=x%20y+z&a=2", "b"), "x y z");
  EXPECT_EQ(query_values("/p?a=1&b=2&a=3", "a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(query_value("/p?flag&b=1", "flag"), "");
  EXPECT_EQ(query_value("/p?b=1", "flag"), std::nullopt);
  EXPECT_EQ(query_value("/p?u=https%3A%2F%2Fwww.example.org%2Fa%3Fb%3D1", "u"), "https://www.example.org/a?b=1");

  ReceivedRequest r;
  r.headers["cookie"] = "a=1; at-main=Atza|tok; b=2";
  EXPECT_EQ(request_cookie(r, "at-main"), "Atza|tok");
  EXPECT_EQ(request_cookie(r, "main"), std::nullopt);

  for (auto [host, domain] : std::vector<std::pair<std::string, std::string>>{
           {"www.amazon.com:8443", ".amazon.com"},
           {"www.amazon.co.jp", ".amazon.co.jp"},
           {"amazon.de", ".amazon.de"},
           {"smile.amazon.co.uk:1", ".amazon.co.uk"},
           {"www.example.org:99", ".example.org"},
           {"example.org", ".example.org"},
           {"localhost:1234", ""},
           {"127.0.0.1:1234", ""},
           {"[::1]:1234", ""},
       }) {
    EXPECT_EQ(parent_cookie_domain(host), domain) << host;
  }
}

// ---- Real Chromium through the wrapper ----

std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string page_urls(const TestBrowser& browser) {
  auto list = local_http_get(browser.port(), "/json/list");
  if (!list || list->status != 200) return "";
  std::string urls;
  for (const auto& t : nlohmann::json::parse(list->body))
    if (t.value("type", "") == "page") urls += t.value("url", "") + "\n";
  return urls;
}

TEST(TestBrowser, ReachesTheMarketplaceUnderItsRealHostNameOverTls) {
  MarketplaceServer server;
  std::string url = server.origin() + "/dp/B0TEST1234?tab=T1";
  TestBrowser browser(TestBrowser::Options{.extra_args = {url}});

  ASSERT_TRUE(server.wait_for_request("/rufus/cl/streaming", 30s));
  auto page = server.requests_with_path_prefix("/dp/");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page[0].host, "www.amazon.com:" + std::to_string(server.port()));
  EXPECT_TRUE(page[0].tls);

  auto seeds = server.requests_with_path_prefix("/rufus/cl/streaming");
  ASSERT_EQ(seeds.size(), 1u);
  const auto& seed = seeds[0];
  EXPECT_EQ(seed.method, "POST");
  EXPECT_EQ(seed.target, "/rufus/cl/streaming?marketplace=test");
  EXPECT_EQ(seed.headers.at("content-type"), "application/json");
  EXPECT_EQ(seed.headers.at("x-amz-rufus-test"), "1");
  auto body = nlohmann::json::parse(seed.body);
  EXPECT_EQ(body["tabId"], "T1");
  EXPECT_EQ(body["asin"], "B0TEST1234");
  EXPECT_EQ(body["question"], kSeedQuestion);

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (page_urls(browser).find(url) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(page_urls(browser).find(url), std::string::npos) << page_urls(browser);
}

TEST(TestBrowser, LoginPageSetsACookieTheBrowserSendsBack) {
  MarketplaceServer server;
  std::string after = server.origin("www.amazon.co.jp") + "/";
  std::string url = server.origin("www.amazon.co.jp") + "/ap/signin?login_after_ms=200&after_login=" + after;
  TestBrowser browser(TestBrowser::Options{.extra_args = {url}});

  ASSERT_TRUE(server.wait_for_request("/test/set-login", 30s));
  // The page goes on to the home page once the cookie is set.
  ASSERT_TRUE(server.wait_for([](const ReceivedRequest& r) { return r.path == "/"; }, 20s));
  ReceivedRequest home;
  for (const auto& r : server.requests())
    if (r.path == "/") home = r;
  EXPECT_EQ(home.host, "www.amazon.co.jp:" + std::to_string(server.port()));
  EXPECT_EQ(request_cookie(home, "at-main"), kDefaultLoginValue);
}

TEST(TestBrowser, SeedsFromACrossSiteFrameAndManyFetchesComplete) {
  MarketplaceServer server;
  std::string frame = server.origin("www.example.org") + "/frame/seed?tab=F1";
  std::string many = server.origin("www.amazon.de") + "/many?n=2000";
  // Headless Chromium takes one start URL; the product page opens the other.
  std::string product = server.origin() + "/dp/B0FRAMED?no_seed=1&iframe=" + url_encode(frame) +
                        "&popup=" + url_encode(many);
  TestBrowser browser(TestBrowser::Options{.extra_args = {"--disable-popup-blocking", product}});

  ASSERT_TRUE(server.wait_for_request("/rufus/cl/streaming", 30s));
  auto seeds = server.requests_with_path_prefix("/rufus/cl/streaming");
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0].host, "www.example.org:" + std::to_string(server.port()));
  EXPECT_EQ(nlohmann::json::parse(seeds[0].body)["tabId"], "F1");

  ASSERT_TRUE(server.wait_for_request("/many-done", 60s));
  auto done = server.requests_with_path_prefix("/many-done")[0];
  int ok = std::stoi(*query_value(done.target, "ok"));
  int failed = std::stoi(*query_value(done.target, "failed"));
  EXPECT_EQ(ok + failed, 2000);
  EXPECT_EQ(static_cast<int>(server.requests_with_path_prefix("/ping").size()), ok);
  EXPECT_GT(ok, 0);
}

TEST(TestBrowser, KillNowStopsTheBrowserAndTheProfileGoes) {
  std::filesystem::path profile;
  pid_t pid;
  {
    TestBrowser browser;
    profile = browser.profile_dir();
    pid = browser.pid();
    EXPECT_TRUE(browser.alive());
    EXPECT_TRUE(std::filesystem::exists(profile));
    EXPECT_EQ(browser.cdp_url(), "http://127.0.0.1:" + std::to_string(browser.port()));
    browser.kill_now();
    EXPECT_FALSE(browser.alive());
    EXPECT_TRUE(browser.wait_for_exit(1s));
    EXPECT_FALSE(local_http_get(browser.port(), "/json/version", 500ms));
  }
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_FALSE(process_group_running(pid));  // no helper process is left
}

// Starts the wrapper the way the service does: a child of this process in this
// process group, which the watch must find by the PID the wrapper wrote.
pid_t start_child(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  return pid;
}

pid_t start_like_the_service(int port, const std::filesystem::path& profile) {
  return start_child({chromium_wrapper_path().string(), "--remote-debugging-port=" + std::to_string(port),
                      "--user-data-dir=" + profile.string(), "--no-first-run", "--no-default-browser-check"});
}

TEST(LaunchedBrowserWatch, RecordsTheWrapperAndKillsOnlyWhatItRecorded) {
  TestBrowser bystander;  // started by the harness: never recorded, never killed
  auto profile = std::filesystem::temp_directory_path() / ("vorlane-watch-test-" + std::to_string(::getpid()));
  int port = free_port();
  pid_t pid = -1;
  {
    LaunchedBrowserWatch watch;
    EXPECT_FALSE(watch.any_alive());
    pid = start_like_the_service(port, profile);
    ASSERT_TRUE(wait_for_cdp_port(port, 30s));
    EXPECT_EQ(watch.pids(), std::vector<pid_t>{pid});  // exec kept the wrapper's PID
    EXPECT_EQ(watch.recorded_args(),
              (std::vector<std::string>{"--remote-debugging-port=" + std::to_string(port),
                                        "--user-data-dir=" + profile.string(), "--no-first-run",
                                        "--no-default-browser-check"}));
    EXPECT_TRUE(watch.any_alive());

    // The test flags are on the browser's own command line.
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmd)), {});
    for (std::string flag : {"--ignore-certificate-errors", "--host-resolver-rules=MAP * 127.0.0.1",
                             "--disable-sync", "--disable-gpu"})
      EXPECT_NE(cmdline.find(flag + '\0'), std::string::npos) << flag;
    const char* headed = std::getenv("VORLANE_TEST_HEADED");
    EXPECT_EQ(cmdline.find(std::string("--headless=new") + '\0') != std::string::npos,
              headed == nullptr || std::string(headed) != "1");
    EXPECT_EQ(cmdline.find(std::string("--no-sandbox") + '\0') != std::string::npos, ::getuid() == 0);
  }
  // The watch's destructor killed it.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(local_http_get(port, "/json/version", 500ms));
  EXPECT_TRUE(bystander.alive());
  EXPECT_TRUE(wait_for_cdp_port(bystander.port(), 5s));
  EXPECT_EQ(std::getenv("VORLANE_WRAPPER_PID_FILE"), nullptr);
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
}

TEST(LaunchedBrowserWatch, LeavesAProcessThatIsNotATestBrowserAlone) {
  // A PID in the file that is not (or no longer) a browser started by the
  // wrapper, e.g. a reused PID, must never be signalled.
  pid_t other = start_child({"/bin/sleep", "30"});
  {
    LaunchedBrowserWatch watch;
    std::ofstream(std::getenv("VORLANE_WRAPPER_PID_FILE"), std::ios::app) << other << "\n";
    EXPECT_EQ(watch.pids(), std::vector<pid_t>{other});
    EXPECT_FALSE(watch.any_alive());
    EXPECT_TRUE(watch.wait_all_exited(0ms));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);  // still running
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

}  // namespace
}  // namespace vorlane_test
