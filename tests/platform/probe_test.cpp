#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#include "support/fake_clock.hpp"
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

TEST(VersionUrl, DropsOnlyTrailingSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:9222", "http://127.0.0.1:9222/json/version"},
      {"http://127.0.0.1:9222///", "http://127.0.0.1:9222/json/version"},
      {"http://h:1/base/", "http://h:1/base/json/version"},
      {"http://h:1//base//x/", "http://h:1//base//x/json/version"},
      {"http://h:1/?q=1/", "http://h:1/?q=1/json/version"},
      {"///", "/json/version"},
      {"", "/json/version"},
  };
  for (const auto& [cdp, expected] : cases) EXPECT_EQ(attach::version_url(cdp), expected) << cdp;
}

TEST(ResolveCdpPort, ReadsThePortOr9222) {
  const std::pair<std::string, int> cases[] = {
      {"http://127.0.0.1:9222", 9222},
      {"http://127.0.0.1:9333", 9333},
      {"http://127.0.0.1:9333/some/path?x=1", 9333},
      {"http://127.0.0.1", 9222},
      {"http://127.0.0.1/", 9222},
      {"http://127.0.0.1:0", 9222},
      {"http://127.0.0.1:", 9222},
      {"http://127.0.0.1:1", 1},
      {"http://127.0.0.1:65535", 65535},
      {"http://[::1]:9444", 9444},
      {"http://[::1]", 9222},
      {"http://[::1]:", 9222},
      {"http://user:pw@127.0.0.1:9555", 9555},
      {"ws://localhost:9666/devtools/browser/abc", 9666},
      {"//127.0.0.1:9777", 9777},
      {"127.0.0.1:9333", 9222},  // no scheme, no "//": no network location
      {"localhost:9333", 9222},  // "localhost" reads as a scheme
      {"", 9222},
  };
  for (const auto& [url, port] : cases) EXPECT_EQ(attach::resolve_cdp_port(url), port) << url;
}

TEST(ResolveCdpPort, ABadPortIsAnInvalidValue) {
  for (const std::string url : {"http://127.0.0.1:65536", "http://127.0.0.1:abc", "http://127.0.0.1:-1",
                                "http://[::1:9222", "http://::1]:9222"})
    EXPECT_THROW(attach::resolve_cdp_port(url), std::invalid_argument) << url;
}

TEST(IsCdpAvailable, AnyStatusBelow500CountsAsAnswer) {
  const std::pair<int, bool> cases[] = {{200, true}, {404, true}, {499, true}, {500, false}, {503, false}};
  for (const auto& [status, available] : cases) {
    LocalHttpServer server(LocalHttpServer::always({.status = status}));
    EXPECT_EQ(attach::is_cdp_available(server.base()), available) << status;
  }
}

TEST(IsCdpAvailable, ProbesTheVersionDocumentBelowTheCdpUrl) {
  LocalHttpServer server(LocalHttpServer::always({}));
  EXPECT_TRUE(attach::is_cdp_available(server.base() + "///"));
  EXPECT_TRUE(attach::is_cdp_available(server.base() + "/base/path/"));
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/json/version", "/base/path/json/version"}));
}

TEST(IsCdpAvailable, UnreachableOrMisbehavingEndpointsAreUnavailable) {
  EXPECT_FALSE(attach::is_cdp_available("http://127.0.0.1:" + std::to_string(platform_test::refused_port())));
  for (auto kind : {Reply::Kind::CloseAtOnce, Reply::Kind::Garbage}) {
    LocalHttpServer server(LocalHttpServer::always({.kind = kind}));
    EXPECT_FALSE(attach::is_cdp_available(server.base()));
  }
}

TEST(IsCdpAvailable, ASilentEndpointCostsOneSecond) {
  LocalHttpServer server(LocalHttpServer::always({.kind = Reply::Kind::NeverAnswer}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(attach::is_cdp_available(server.base()));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 0.95);
  EXPECT_LT(elapsed, 2.5);
}

TEST(IsCdpAvailable, AnUnparsableUrlPropagates) {
  EXPECT_THROW(attach::is_cdp_available("https://127.0.0.1:9222"), std::invalid_argument);
  EXPECT_THROW(attach::is_cdp_available("http://[::1:9222"), std::invalid_argument);
}

TEST(WaitForCdp, ReturnsAtTheFirstAnswer) {
  LocalHttpServer server([](const std::string&, int index) {
    return index < 2 ? Reply{.status = 503} : Reply{.status = 404};
  });
  vorlane_test::FakeClock clock;
  attach::wait_for_cdp(server.base(), 10, clock);
  EXPECT_EQ(server.heads().size(), 3u);
  EXPECT_EQ(clock.sleeps, (std::vector<double>{0.25, 0.25}));
}

TEST(WaitForCdp, PollsEveryQuarterSecondUntilTheDeadlineOfAtLeastOneSecond) {
  // Probes take no time on the fake clock, so the count shows where the deadline lies.
  const std::pair<int, std::size_t> cases[] = {{-5, 4}, {0, 4}, {1, 4}, {3, 12}};
  for (const auto& [timeout, probes] : cases) {
    LocalHttpServer server(LocalHttpServer::always({.status = 503}));
    vorlane_test::FakeClock clock;
    try {
      attach::wait_for_cdp(server.base() + "/", timeout, clock);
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
  clock.on_read = [](vorlane_test::FakeClock& c) { c.advance(0.3); };
  EXPECT_THROW(attach::wait_for_cdp(server.base(), 1, clock), ChromeCdpUnavailableError);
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
  std::string cause_text;
  try {
    attach::wait_for_cdp(server.base(), 1, clock);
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
    attach::wait_for_cdp(cdp_url, 0, platform::real_clock());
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

TEST(WaitForCdp, AnUnexpectedErrorPropagatesAtOnce) {
  vorlane_test::FakeClock clock;
  EXPECT_THROW(attach::wait_for_cdp("https://127.0.0.1:9222", 5, clock), std::invalid_argument);
  EXPECT_TRUE(clock.sleeps.empty());
}

}  // namespace
