#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "local_http_server.hpp"
#include "platform/http.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http_get;
using platform::HttpRequestError;
using platform_test::LocalHttpServer;
using platform_test::Reply;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HttpGet, SendsOnlyTheRequestLineAndHost) {
  LocalHttpServer server(LocalHttpServer::always({.status = 200, .body = "{\"Browser\":\"x\"}"}));
  const auto response = http_get("http://user:pw@127.0.0.1:" + std::to_string(server.port()) +
                                     "/json/version?a=b#frag",
                                 1000ms);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"Browser\":\"x\"}");
  ASSERT_EQ(server.heads().size(), 1u);
  EXPECT_EQ(server.heads()[0],
            "GET /json/version?a=b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n");
}

TEST(HttpGet, EmptyPathAsksForTheRootAndStatusesComeBackAsTheyAre) {
  for (int status : {204, 404, 499, 500, 503}) {
    LocalHttpServer server(LocalHttpServer::always({.status = status, .body = "nope"}));
    const auto response = http_get(server.base(), 1000ms, /*read_body=*/false);
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/"});
  }
}

TEST(HttpGet, ReachesABracketedIpv6Literal) {
  std::unique_ptr<LocalHttpServer> server;
  try {
    server = std::make_unique<LocalHttpServer>(LocalHttpServer::always({}), /*ipv6=*/true);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  const std::string url = "http://[::1]:" + std::to_string(server->port()) + "/json/version";
  EXPECT_EQ(http_get(url, 1000ms).status, 200);
  EXPECT_NE(server->heads().at(0).find("\r\nHost: [::1]:" + std::to_string(server->port()) + "\r\n"),
            std::string::npos);
}

TEST(HttpGet, ResolvesAHostName) {
  LocalHttpServer server(LocalHttpServer::always({.status = 204}));
  EXPECT_EQ(http_get(server.base("localhost") + "/json/version", 1000ms).status, 204);
  EXPECT_NE(server.heads().at(0).find("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos);
  // Not found or not answered in time: a request error either way, within the bound.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http_get("http://vorlane-no-such-host.invalid:9222/json/version", 500ms), HttpRequestError);
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST(HttpGet, FailuresOfTheRequestAreHttpRequestErrors) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"closed without a byte", {.kind = Reply::Kind::CloseAtOnce}},
      {"not HTTP", {.kind = Reply::Kind::Garbage}},
  };
  for (const auto& c : cases) {
    LocalHttpServer server(LocalHttpServer::always(c.reply));
    EXPECT_THROW(http_get(server.base() + "/json/version", 1000ms), HttpRequestError) << c.name;
  }
  EXPECT_THROW(http_get("http://127.0.0.1:" + std::to_string(platform_test::refused_port()), 1000ms),
               HttpRequestError);
}

TEST(HttpGet, MessagesNeverShowUserInformation) {
  const std::string port = std::to_string(platform_test::refused_port());
  for (const std::string& url : std::vector<std::string>{"http://user:s3cret@127.0.0.1:" + port + "/json/version",
                                                          "http://user:s3cret@[::1/json/version",
                                                          "https://user:s3cret@127.0.0.1/"}) {
    try {
      http_get(url, 1000ms);
      ADD_FAILURE() << "no error for " << url;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
  }
}

TEST(HttpGet, ABodyTimeOutLetsASlowBodyComeOnlyOnceTheHeadersAreIn) {
  LocalHttpServer slow_body(LocalHttpServer::always({.kind = Reply::Kind::SlowBody, .body = "0123456789"}));
  EXPECT_THROW(http_get(slow_body.base() + "/json/version", 300ms), HttpRequestError);
  EXPECT_EQ(http_get(slow_body.base() + "/json/version", 300ms, true, 5000ms).body, "0123456789");
  // The head itself is still bounded by the time-out.
  LocalHttpServer drip(LocalHttpServer::always({.kind = Reply::Kind::Drip}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http_get(drip.base() + "/json/version", 300ms, true, 5000ms), HttpRequestError);
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST(HttpGet, TheTimeOutBoundsTheWholeRequest) {
  // A silent peer, and one that keeps sending a header that never ends: each
  // byte arrives well within any per-read limit, so only a whole-request bound stops it.
  for (auto kind : {Reply::Kind::NeverAnswer, Reply::Kind::Drip}) {
    LocalHttpServer server(LocalHttpServer::always({.kind = kind}));
    const auto start = std::chrono::steady_clock::now();
    try {
      http_get(server.base() + "/json/version", 500ms);
      ADD_FAILURE() << "no error";
    } catch (const HttpRequestError& e) {
      EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
    const double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 0.45);
    EXPECT_LT(elapsed, 2.0);
  }
}

TEST(HttpGet, UnusableUrlsAreInvalidArguments) {
  for (const std::string url :
       {"https://127.0.0.1:9222/json/version", "ws://127.0.0.1:9222", "127.0.0.1:9222/json/version", "",
        "http://", "http:///json/version", "http://[::1/json/version", "http://127.0.0.1:99999/",
        "http://127.0.0.1:x/", "http://127.0.0.1:1/a b", "http://127.0.0.1:1/\r\nX-Evil: 1",
        "http://127.0.0.1\r\nX-Evil: 1/"}) {
    EXPECT_THROW(http_get(url, 1000ms), std::invalid_argument) << url;
  }
}

}  // namespace
