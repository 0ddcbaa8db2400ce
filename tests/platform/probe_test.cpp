#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#include "support/fake_clock.hpp"
#include "support/test_browser.hpp"
#include "local_http_server.hpp"
#include "nested_error.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
using vorlane::amazon_rufus::domain::ChromeCdpUnavailableError;
using platform_test::LocalHttpServer;
using platform_test::Reply;

using platform_test::cause_of;
using platform_test::what_of;

// The one reading of a CDP URL that the probe, the wait, the launch, the
// profile and the connection share.
TEST(CdpEndpoint, VersionUrlKeepsThePathAndNamesThePortAlways) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:9222", "http://127.0.0.1:9222/json/version"},
      {"http://127.0.0.1:9222///", "http://127.0.0.1:9222/json/version"},
      {"http://h:1/base/", "http://h:1/base/json/version"},
      {"http://h:1//base//x/", "http://h:1//base//x/json/version"},
      {"http://h:1/?q=1/", "http://h:1/?q=1/json/version"},
      // No port: the default one, never the scheme's 80.
      {"http://127.0.0.1", "http://127.0.0.1:9222/json/version"},
      {"http://[::1]/", "http://[::1]:9222/json/version"},
      {"http://user:secret@127.0.0.1:9555/x", "http://127.0.0.1:9555/x/json/version"},
  };
  for (const auto& [cdp, expected] : cases) EXPECT_EQ(vorlane_test::endpoint_of(cdp).version_url(), expected) << cdp;
}

TEST(CdpEndpoint, ReadsHostAndPortOr9222) {
  struct Case {
    std::string url, host;
    int port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9222", "127.0.0.1", 9222},
      {"http://127.0.0.1:9333/some/path?x=1", "127.0.0.1", 9333},
      {"http://127.0.0.1", "127.0.0.1", 9222},
      {"http://127.0.0.1/", "127.0.0.1", 9222},
      {"http://127.0.0.1:", "127.0.0.1", 9222},
      {"http://127.0.0.1:1", "127.0.0.1", 1},
      {"http://127.0.0.1:65535", "127.0.0.1", 65535},
      {"http://[::1]:9444", "::1", 9444},
      {"http://[::1]", "::1", 9222},
      {"http://user:pw@127.0.0.1:9555", "127.0.0.1", 9555},
      {"HTTP://Host:9333", "host", 9333},
      {" http://127.0.0.1:9333", "127.0.0.1", 9333},
  };
  for (const auto& c : cases) {
    const auto endpoint = vorlane_test::endpoint_of(c.url);
    EXPECT_EQ(endpoint.host, c.host) << c.url;
    EXPECT_EQ(endpoint.port, c.port) << c.url;
  }
}

TEST(CdpEndpoint, WhatNamesNoHttpEndpointIsAnInvalidValue) {
  for (const std::string url :
       {"http://127.0.0.1:65536", "http://127.0.0.1:abc", "http://127.0.0.1:-1", "http://[::1:9222", "http://::1]:9222",
        // Port 0 names no browser: refused, not turned into the default port.
        "http://127.0.0.1:0", "https://127.0.0.1:9222", "ws://localhost:9666/devtools/browser/abc", "//127.0.0.1:9777",
        "127.0.0.1:9333", "localhost:9333", "http://:9222", ""})
    EXPECT_THROW(vorlane_test::endpoint_of(url), std::invalid_argument) << url;
}

TEST(CdpEndpoint, ShownWithoutUserInformationAndLaunchableOnlyOnIpv4Loopback) {
  const std::pair<std::string, std::string> shown[] = {
      {"http://user:secret@127.0.0.1:9555/x", "http://127.0.0.1:9555/x"},
      {"http://a@b:secret@127.0.0.1", "http://127.0.0.1"},
      {"http://127.0.0.1/user@x", "http://127.0.0.1/user@x"},
      {"http://127.0.0.1", "http://127.0.0.1"},
  };
  for (const auto& [url, text] : shown) EXPECT_EQ(vorlane_test::endpoint_of(url).shown, text) << url;

  const std::pair<std::string, bool> launchable[] = {
      {"http://127.0.0.1:9222", true}, {"http://localhost:9222", true}, {"http://[::1]:9222", false},
      {"http://127.0.0.2:9222", false}, {"http://192.0.2.1:9222", false},
  };
  for (const auto& [url, yes] : launchable) EXPECT_EQ(vorlane_test::endpoint_of(url).reaches_launched_browser(), yes) << url;
}

TEST(IsCdpAvailable, AnyStatusBelow500CountsAsAnswer) {
  const std::pair<int, bool> cases[] = {{200, true}, {404, true}, {499, true}, {500, false}, {503, false}};
  for (const auto& [status, available] : cases) {
    LocalHttpServer server(LocalHttpServer::always({.status = status}));
    EXPECT_EQ(attach::is_cdp_available(vorlane_test::endpoint_of(server.base())), available) << status;
  }
}

TEST(IsCdpAvailable, ProbesTheVersionDocumentBelowTheCdpUrl) {
  LocalHttpServer server(LocalHttpServer::always({}));
  EXPECT_TRUE(attach::is_cdp_available(vorlane_test::endpoint_of(server.base() + "///")));
  EXPECT_TRUE(attach::is_cdp_available(vorlane_test::endpoint_of(server.base() + "/base/path/")));
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/json/version", "/base/path/json/version"}));
}

TEST(IsCdpAvailable, UnreachableOrMisbehavingEndpointsAreUnavailable) {
  EXPECT_FALSE(attach::is_cdp_available(vorlane_test::endpoint_of("http://127.0.0.1:" + std::to_string(platform_test::refused_port()))));
  for (auto kind : {Reply::Kind::CloseAtOnce, Reply::Kind::Garbage}) {
    LocalHttpServer server(LocalHttpServer::always({.kind = kind}));
    EXPECT_FALSE(attach::is_cdp_available(vorlane_test::endpoint_of(server.base())));
  }
}

TEST(IsCdpAvailable, ASilentEndpointCostsOneSecond) {
  LocalHttpServer server(LocalHttpServer::always({.kind = Reply::Kind::NeverAnswer}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(attach::is_cdp_available(vorlane_test::endpoint_of(server.base())));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 0.95);
  EXPECT_LT(elapsed, 2.5);
}

TEST(WaitForCdp, ReturnsAtTheFirstAnswer) {
  LocalHttpServer server([](const std::string&, int index) {
    return index < 2 ? Reply{.status = 503} : Reply{.status = 404};
  });
  vorlane_test::FakeClock clock;
  platform::SystemEnv env{clock};
  attach::wait_for_cdp(vorlane_test::endpoint_of(server.base()), 10, env);
  EXPECT_EQ(server.heads().size(), 3u);
  EXPECT_EQ(clock.sleeps, (std::vector<double>{0.25, 0.25}));
}

TEST(WaitForCdp, PollsEveryQuarterSecondUntilTheDeadlineOfAtLeastOneSecond) {
  // Probes take no time on the fake clock, so the count shows where the deadline lies.
  const std::pair<int, std::size_t> cases[] = {{-5, 4}, {0, 4}, {1, 4}, {3, 12}};
  for (const auto& [timeout, probes] : cases) {
    LocalHttpServer server(LocalHttpServer::always({.status = 503}));
    vorlane_test::FakeClock clock;
    platform::SystemEnv env{clock};
    try {
      attach::wait_for_cdp(vorlane_test::endpoint_of(server.base() + "/"), timeout, env);
      ADD_FAILURE() << "no error";
    } catch (const ChromeCdpUnavailableError& e) {
      EXPECT_EQ(std::string(e.what()), "Chrome CDP 端点不可用: " + server.base() + "/");
      EXPECT_EQ(cause_of(e), nullptr) << "only 5xx answers: no cause";
    }
    EXPECT_EQ(server.heads().size(), probes) << timeout;
    EXPECT_EQ(clock.sleeps, std::vector<double>(probes, 0.25)) << timeout;
  }
}

TEST(WaitForCdp, TheDeadlineIsTestedOnlyBeforeEachProbe) {
  // Each reading costs 0.3 s: the deadline is 1000.3 + 1; the probes start at
  // 1000.6 and 1001.15, the second pause ends past the deadline and is still
  // taken, and the reading at 1001.7 ends the loop.
  LocalHttpServer server(LocalHttpServer::always({.status = 500}));
  vorlane_test::FakeClock clock;
  platform::SystemEnv env{clock};
  clock.on_read = [](vorlane_test::FakeClock& c) { c.advance(0.3); };
  EXPECT_THROW(attach::wait_for_cdp(vorlane_test::endpoint_of(server.base()), 1, env), ChromeCdpUnavailableError);
  EXPECT_EQ(server.heads().size(), 2u);
  EXPECT_EQ(clock.sleeps.size(), 2u);
}

TEST(WaitForCdp, KeepsTheLastRequestErrorAcrossLaterErrorAnswers) {
  // Request error A, then request error B, then only 503: the cause is B.
  LocalHttpServer server([](const std::string&, int index) {
    if (index == 0) return Reply{.kind = Reply::Kind::CloseAtOnce};
    if (index == 1) return Reply{.kind = Reply::Kind::Garbage};
    return Reply{.status = 503};
  });
  vorlane_test::FakeClock clock;
  platform::SystemEnv env{clock};
  std::string cause_text;
  try {
    attach::wait_for_cdp(vorlane_test::endpoint_of(server.base()), 1, env);
    FAIL() << "no error";
  } catch (const ChromeCdpUnavailableError& e) {
    const auto cause = cause_of(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_THROW(std::rethrow_exception(cause), platform::HttpRequestError);
    cause_text = what_of(cause);
  }
  EXPECT_EQ(server.heads().size(), 4u);

  LocalHttpServer garbage(LocalHttpServer::always({.kind = Reply::Kind::Garbage}));
  std::string garbage_text;
  try {
    platform::http_get(garbage.base() + "/json/version", std::chrono::milliseconds(1000), false);
  } catch (const platform::HttpRequestError& e) {
    garbage_text = e.what();
  }
  // Same failure text as a lone garbage answer, the URL apart.
  EXPECT_EQ(cause_text.substr(cause_text.find(": ")), garbage_text.substr(garbage_text.find(": ")));
}

TEST(WaitForCdp, NothingListeningFailsAfterAboutOneSecondWithTheConnectionError) {
  const std::string cdp_url = "http://127.0.0.1:" + std::to_string(platform_test::refused_port());
  const auto start = std::chrono::steady_clock::now();
  try {
    attach::wait_for_cdp(vorlane_test::endpoint_of(cdp_url), 0, platform::system_env());
    FAIL() << "no error";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()), "Chrome CDP 端点不可用: " + cdp_url);
    const auto cause = cause_of(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_NE(what_of(cause).find("refused"), std::string::npos) << what_of(cause);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 1.0);
  EXPECT_LT(elapsed, 2.5);
}

}  // namespace
