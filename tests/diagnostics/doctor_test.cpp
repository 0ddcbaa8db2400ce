// The diagnosis on a client of the test's own: what the look at the endpoint
// and the read-only session show becomes the checks, and nothing else of the
// client is used.

#include "vorlane/amazon_rufus/services/diagnostics/doctor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

namespace {

namespace diagnostics = vorlane::amazon_rufus::services::diagnostics;

class ScriptedSession final : public automation::CdpSession {
 public:
  explicit ScriptedSession(std::vector<std::string>& log) : log_(log) {}
  automation::Json send(const std::string& method) override { return send(method, automation::Json::object()); }
  automation::Json send(const std::string& method, const automation::Json&) override {
    log_.push_back(method);
    if (method == "SystemInfo.getProcessInfo")
      return {{"processInfo", {{{"type", "browser"}, {"id", 4242}}}}};
    if (method == "Storage.getCookies")
      return {{"cookies", {{{"name", "at-main"}, {"value", "x"}, {"domain", ".amazon.com"}, {"path", "/"}}}}};
    throw std::runtime_error("not scripted: " + method);
  }

 private:
  std::vector<std::string>& log_;
};

class ScriptedClient final : public automation::Client {
 public:
  void start() override { log.push_back("start"); }
  void stop() override { log.push_back("stop"); }
  automation::BrowserPtr connect_over_cdp(const automation::CdpEndpoint&, const automation::ConnectOptions&) override {
    log.push_back("connect");
    throw std::runtime_error("a diagnosis never connects");
  }
  automation::EndpointLook look_at_endpoint(const automation::CdpEndpoint& endpoint, std::chrono::milliseconds,
                                            const automation::ConnectOptions& options) override {
    log.push_back("look " + endpoint.base_url());
    looked_in = options.profile_dirs;
    return look;
  }
  std::unique_ptr<automation::CdpSession> open_read_only_session(const automation::CdpEndpoint& websocket,
                                                                 std::chrono::milliseconds) override {
    log.push_back("session " + websocket.base_url());
    return std::make_unique<ScriptedSession>(log);
  }

  automation::EndpointLook look;
  std::vector<std::string> log;
  std::vector<std::filesystem::path> looked_in;
};

const diagnostics::Check& check_named(const diagnostics::Diagnosis& diagnosis, const std::string& name) {
  const auto found = std::find_if(diagnosis.checks.begin(), diagnosis.checks.end(),
                                  [&](const auto& check) { return check.name == name; });
  if (found == diagnosis.checks.end()) throw std::runtime_error("no check " + name);
  return *found;
}

TEST(DoctorOnAClientOfItsOwn, TheLookAndTheReadOnlySessionAreTheClients) {
  vorlane_test::TempHome home;
  const auto endpoint = automation::CdpEndpoint::parse("http://127.0.0.1:9444");
  struct Case {
    const char* name;
    automation::EndpointLook::Answer answer;
    bool endpoint_ok;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"a version document: the session reads pid and cookies", automation::EndpointLook::Answer::version, true,
       {"look http://127.0.0.1:9444", "session ws://127.0.0.1:9444/devtools/browser/x", "SystemInfo.getProcessInfo",
        "Storage.getCookies"}},
      {"a 404 nothing explains: no session", automation::EndpointLook::Answer::unexplained_404, false,
       {"look http://127.0.0.1:9444"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<ScriptedClient>();
    client->look.answer = c.answer;
    client->look.status = c.answer == automation::EndpointLook::Answer::version ? 200 : 404;
    client->look.browser = "Chrome/130.0";
    client->look.websocket = endpoint.websocket_at("/devtools/browser/x");
    const auto diagnosis = diagnostics::diagnose(
        {.endpoint = endpoint,
         .marketplace = diagnostics::DoctorMarketplace{"US", "www.amazon.com"},
         .load_client = [client]() -> std::unique_ptr<automation::Client> {
           // The test keeps the script; the diagnosis gets a handle that forwards to it.
           struct Forward final : automation::Client {
             std::shared_ptr<ScriptedClient> to;
             void start() override { to->start(); }
             void stop() override { to->stop(); }
             automation::BrowserPtr connect_over_cdp(const automation::CdpEndpoint& e,
                                                     const automation::ConnectOptions& o) override {
               return to->connect_over_cdp(e, o);
             }
             automation::EndpointLook look_at_endpoint(const automation::CdpEndpoint& e, std::chrono::milliseconds t,
                                                       const automation::ConnectOptions& o) override {
               return to->look_at_endpoint(e, t, o);
             }
             std::unique_ptr<automation::CdpSession> open_read_only_session(const automation::CdpEndpoint& w,
                                                                            std::chrono::milliseconds t) override {
               return to->open_read_only_session(w, t);
             }
           };
           auto forward = std::make_unique<Forward>();
           forward->to = client;
           return forward;
         }});
    EXPECT_EQ(client->log, c.log);
    // The owned profile's DevToolsActivePort first, as the operations look.
    ASSERT_EQ(client->looked_in.size(), 1u);
    EXPECT_EQ(client->looked_in[0].filename(), "amazon-rufus-9444");
    const auto& endpoint_check = check_named(diagnosis, "endpoint");
    EXPECT_EQ(endpoint_check.ok, c.endpoint_ok) << endpoint_check.message;
    if (c.endpoint_ok) {
      EXPECT_EQ(endpoint_check.message, "CDP 端点 http://127.0.0.1:9444 有应答：Chrome/130.0");
      EXPECT_TRUE(check_named(diagnosis, "login").ok) << check_named(diagnosis, "login").message;
      EXPECT_EQ(check_named(diagnosis, "browser").details["pid"], 4242);
    } else {
      EXPECT_EQ(diagnosis.exit_code(), diagnostics::kDoctorBrowserUnavailable);
      EXPECT_THROW(check_named(diagnosis, "login"), std::runtime_error);
    }
  }
}

}  // namespace
