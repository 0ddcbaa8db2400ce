// The attachment every browser-driving operation shares: the attach step first,
// then the client load, start/stop on every way out, connect, first context.

#include <gtest/gtest.h>

#include <climits>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../platform/local_http_server.hpp"
#include "../platform/nested_error.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_home.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/operation.hpp"

namespace {

namespace services = vorlane::amazon_rufus::services;
namespace operation = services::operation;
using vorlane::amazon_rufus::domain::ChromeCdpUnavailableError;
using platform_test::LocalHttpServer;

const std::string kClientMissing = "缺少 Playwright，请安装 `vorlane[amazon]`";

using platform_test::cause_of;
using platform_test::what_of;

// A loader that counts its calls and fails or hands out a client.
struct CountingLoader {
  int calls = 0;
  std::function<std::unique_ptr<automation::Client>()> make = [] () -> std::unique_ptr<automation::Client> {
    throw std::runtime_error("no automation client on this machine");
  };
  automation::ClientLoader loader() {
    return [this] {
      ++calls;
      return make();
    };
  }
};

class RecordingBrowser final : public automation::Browser {
 public:
  std::vector<automation::BrowserContextPtr> contexts() override { return contexts_list; }
  automation::BrowserContextPtr new_context() override {
    ++new_context_calls;
    return made;
  }
  std::shared_ptr<automation::CdpSession> new_browser_cdp_session() override { return nullptr; }
  void close() override {}

  std::vector<automation::BrowserContextPtr> contexts_list;
  automation::BrowserContextPtr made;
  int new_context_calls = 0;
};

class RecordingClient final : public automation::Client {
 public:
  void start() override {
    log.push_back("start");
    if (start_error) throw std::runtime_error("start failed");
  }
  void stop() override {
    log.push_back("stop");
    if (stop_error) throw std::runtime_error("stop failed");
  }
  automation::BrowserPtr connect_over_cdp(const automation::CdpEndpoint& endpoint, const automation::ConnectOptions&) override {
    log.push_back("connect " + endpoint.base_url());
    if (connect_error) throw std::runtime_error("connection refused by the endpoint");
    return browser;
  }

  std::vector<std::string> log;
  bool start_error = false;
  bool stop_error = false;
  bool connect_error = false;
  automation::BrowserPtr browser = std::make_shared<RecordingBrowser>();
};

TEST(ServiceOperation, ConstructingLoadsNothingAndTouchesNoFile) {
  vorlane_test::TempHome home;
  CountingLoader loader;
  vorlane_test::FakeClock clock;
  platform::SystemEnv env{clock};
  {
    services::BrowserAttachService service({.load_client = loader.loader(), .env = &env});
    EXPECT_EQ(service.current_page, nullptr);
  }
  services::BrowserAttachService with_defaults;
  EXPECT_EQ(with_defaults.current_page, nullptr);
  EXPECT_EQ(loader.calls, 0);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(ServiceOperation, AMissingClientFailsOnlyAfterTheAttachStep) {
  using Operation = std::function<void(services::BrowserAttachService&, const std::string& cdp_url)>;
  const std::string page = "https://www.amazon.com/dp/B0TEST0001";
  const std::pair<const char*, Operation> operations[] = {
      {"open_marketplace_for_login",
       [](services::BrowserAttachService& s, const std::string& cdp) {
         s.open_marketplace_for_login({.marketplace_url = "https://www.amazon.com/", .cdp_url = cdp});
       }},
      {"capture_storage_state",
       [](services::BrowserAttachService& s, const std::string& cdp) {
         s.capture_storage_state({.marketplace_url = "https://www.amazon.com/", .cdp_url = cdp});
       }},
      {"capture_seed_request",
       [&page](services::BrowserAttachService& s, const std::string& cdp) {
         s.capture_seed_request(
             {.asin = "B0TEST0001", .country = "US", .page_url = page, .cdp_url = cdp, .timeout_seconds = 5});
       }},
      {"watch_login_and_capture_seed_request",
       [&page](services::BrowserAttachService& s, const std::string& cdp) {
         s.watch_login_and_capture_seed_request({.asin = "B0TEST0001",
                                                 .country = "US",
                                                 .marketplace_url = "https://www.amazon.com/",
                                                 .page_url = page,
                                                 .cdp_url = cdp,
                                                 .timeout_seconds = 5});
       }},
  };
  for (const auto& [name, run] : operations) {
    SCOPED_TRACE(name);
    // An endpoint that answers, so the attach step needs no launch.
    LocalHttpServer endpoint(LocalHttpServer::always({.status = 200}));
    CountingLoader loader;
    vorlane_test::FakeClock clock;
    platform::SystemEnv env{clock};
    services::BrowserAttachService service({.load_client = loader.loader(), .env = &env});
    try {
      run(service, endpoint.base() + "/");
      ADD_FAILURE() << "no error";
    } catch (const ChromeCdpUnavailableError& e) {
      EXPECT_EQ(std::string(e.what()), kClientMissing);
      const auto cause = cause_of(e);
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(what_of(cause), "no automation client on this machine");
    }
    EXPECT_EQ(loader.calls, 1);
    const auto targets = endpoint.targets();
    ASSERT_FALSE(targets.empty()) << "the attach step did not probe the endpoint";
    for (const auto& target : targets) EXPECT_EQ(target, "/json/version");
    EXPECT_EQ(service.current_page, nullptr);
  }
}

TEST(ServiceOperation, TheAttachStepFailureComesBeforeAnyLoad) {
  CountingLoader loader;
  vorlane_test::FakeClock clock;
  platform::SystemEnv env{clock};
  services::BrowserAttachService service({.load_client = loader.loader(), .env = &env});
  const std::string cdp_url = "http://127.0.0.1:" + std::to_string(platform_test::refused_port());
  try {
    service.capture_storage_state({.marketplace_url = "https://www.amazon.com/", .cdp_url = cdp_url});
    FAIL() << "no error";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()), "Chrome CDP 端点不可用: " + cdp_url);
  }
  EXPECT_EQ(loader.calls, 0);
}

// Nothing listens and nothing may be launched: each operation's attach step
// waits for exactly its own timeout clamped to 1..10 s, then fails before any load.
TEST(ServiceOperation, EveryOperationWaitsItsTimeoutClampedToOneToTenSeconds) {
  using Operation = std::function<void(services::BrowserAttachService&, const std::string& cdp_url, int timeout)>;
  const std::string market = "https://www.amazon.com/";
  const std::string page = "https://www.amazon.com/dp/B0TEST0001";
  const std::pair<const char*, Operation> operations[] = {
      {"open_marketplace_for_login",
       [&](services::BrowserAttachService& s, const std::string& cdp, int t) {
         s.open_marketplace_for_login(
             {.marketplace_url = market, .cdp_url = cdp, .timeout_seconds = t, .launch_if_needed = false});
       }},
      {"capture_storage_state",
       [&](services::BrowserAttachService& s, const std::string& cdp, int t) {
         s.capture_storage_state({.marketplace_url = market, .cdp_url = cdp, .timeout_seconds = t});
       }},
      {"capture_seed_request",
       [&](services::BrowserAttachService& s, const std::string& cdp, int t) {
         s.capture_seed_request(
             {.asin = "B0TEST0001", .country = "US", .page_url = page, .cdp_url = cdp, .timeout_seconds = t});
       }},
      {"watch_login_and_capture_seed_request",
       [&](services::BrowserAttachService& s, const std::string& cdp, int t) {
         s.watch_login_and_capture_seed_request({.asin = "B0TEST0001",
                                                 .country = "US",
                                                 .marketplace_url = market,
                                                 .page_url = page,
                                                 .cdp_url = cdp,
                                                 .timeout_seconds = t,
                                                 .launch_if_needed = false});
       }},
  };
  const std::pair<int, double> waits[] = {{INT_MIN, 1}, {-4, 1}, {0, 1}, {5, 5}, {10, 10}, {30, 10}, {120, 10}};
  vorlane_test::TempHome home;
  const std::string cdp_url = "http://127.0.0.1:" + std::to_string(platform_test::refused_port());
  for (const auto& [name, run] : operations) {
    for (const auto& [timeout, wait] : waits) {
      SCOPED_TRACE(std::string(name) + " timeout " + std::to_string(timeout));
      CountingLoader loader;
      vorlane_test::FakeClock clock;
      platform::SystemEnv env{clock};
      services::BrowserAttachService service({.load_client = loader.loader(), .env = &env});
      try {
        run(service, cdp_url, timeout);
        ADD_FAILURE() << "no error";
      } catch (const ChromeCdpUnavailableError& e) {
        EXPECT_EQ(std::string(e.what()), "Chrome CDP 端点不可用: " + cdp_url);
      }
      EXPECT_DOUBLE_EQ(clock.now() - 1000.0, wait);
      EXPECT_EQ(loader.calls, 0);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(ServiceOperation, ALoaderThatReturnsNothingIsAMissingClient) {
  LocalHttpServer endpoint(LocalHttpServer::always({.status = 404}));
  CountingLoader loader;
  loader.make = [] { return std::unique_ptr<automation::Client>(); };
  vorlane_test::FakeClock clock;
  platform::SystemEnv env{clock};
  services::BrowserAttachService service({.load_client = loader.loader(), .env = &env});
  try {
    service.capture_storage_state({.marketplace_url = "https://www.amazon.com/", .cdp_url = endpoint.base()});
    FAIL() << "no error";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()), kClientMissing);
    EXPECT_NE(cause_of(e), nullptr);
  }
}

TEST(ServiceOperation, ClearOwnedProfileNeedsNoClient) {
  vorlane_test::TempHome home;
  CountingLoader loader;
  services::BrowserAttachService service({.load_client = loader.loader()});
  EXPECT_FALSE(service.clear_owned_profile({.cdp_url = "http://127.0.0.1:9555"}).deleted);
  EXPECT_EQ(loader.calls, 0);
}

TEST(ClampCdpWait, KeepsTheWaitWithinOneToTenSeconds) {
  const std::pair<int, int> cases[] = {{INT_MIN, 1}, {-3, 1}, {0, 1}, {1, 1}, {5, 5},
                                       {10, 10},     {11, 10}, {30, 10}, {INT_MAX, 10}};
  for (const auto& [given, wait] : cases) EXPECT_EQ(operation::clamp_cdp_wait(given), wait) << given;
}

TEST(StartedClient, StopsOnceOnEveryWayOut) {
  RecordingClient normal;
  {
    operation::StartedClient started(normal);
    started.stop();
  }
  EXPECT_EQ(normal.log, (std::vector<std::string>{"start", "stop"}));

  RecordingClient unwinding;
  unwinding.stop_error = true;
  try {
    operation::StartedClient started(unwinding);
    throw std::logic_error("the operation's own error");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "the operation's own error") << "a failing stop must not replace it";
  }
  EXPECT_EQ(unwinding.log, (std::vector<std::string>{"start", "stop"}));

  RecordingClient failing_stop;
  failing_stop.stop_error = true;
  operation::StartedClient started(failing_stop);
  EXPECT_THROW(started.stop(), std::runtime_error);
}

TEST(StartedClient, AFailedStartIsNotStopped) {
  RecordingClient client;
  client.start_error = true;
  EXPECT_THROW(operation::StartedClient started(client), std::runtime_error);
  EXPECT_EQ(client.log, std::vector<std::string>{"start"});
}

TEST(Connect, NamesTheCdpUrlAsPassedWithoutUserInformationAndKeepsTheCause) {
  RecordingClient client;
  client.connect_error = true;
  try {
    operation::connect(client, automation::CdpEndpoint::parse("http://user:secret@127.0.0.1"));
    FAIL() << "no error";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()), "无法连接 Chrome CDP: http://127.0.0.1");
    const auto cause = cause_of(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(what_of(cause), "connection refused by the endpoint");
  }

  RecordingClient no_browser;
  no_browser.browser = nullptr;
  EXPECT_THROW(operation::connect(no_browser, automation::CdpEndpoint::parse("http://127.0.0.1:9333///")),
               ChromeCdpUnavailableError);

  // The client is given the endpoint the service probed, not a URL to read again.
  RecordingClient good;
  EXPECT_EQ(operation::connect(good, automation::CdpEndpoint::parse("http://u:p@127.0.0.1/base///")), good.browser);
  EXPECT_EQ(good.log, std::vector<std::string>{"connect http://127.0.0.1:9222/base"});
}

TEST(FirstOrNewContext, TakesTheFirstContextElseMakesOne) {
  class NullContext final : public automation::BrowserContext {
   public:
    std::vector<automation::PagePtr> pages() override { return {}; }
    automation::PagePtr new_page() override { return nullptr; }
    automation::OrderedJson storage_state(const automation::StorageStateOptions&) override { return automation::OrderedJson::object(); }
    void route(const std::string&, RouteHandler) override {}
    void on_page(PageHandler) override {}
  };
  auto first = std::make_shared<NullContext>();
  auto second = std::make_shared<NullContext>();
  auto made = std::make_shared<NullContext>();

  RecordingBrowser with_contexts;
  with_contexts.contexts_list = {first, second};
  with_contexts.made = made;
  EXPECT_EQ(operation::first_or_new_context(with_contexts), first);
  EXPECT_EQ(with_contexts.new_context_calls, 0);

  RecordingBrowser empty;
  empty.made = made;
  EXPECT_EQ(operation::first_or_new_context(empty), made);
  EXPECT_EQ(empty.new_context_calls, 1);
}

}  // namespace
