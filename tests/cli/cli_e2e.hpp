#pragma once
// The CLI end-to-end suite's shared part: the suite's browser and marketplace,
// and what its tests read in a result.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_run.hpp"
#include "support/marketplace_pages.hpp"
#include "support/marketplace_server.hpp"
#include "support/test_browser.hpp"

namespace cli_e2e {

using namespace std::chrono_literals;
using vorlane_test::vorlane;

inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

inline const std::vector<std::string> kAllRecordKeys{"request_url", "request_headers", "request_body", "page_url",
                                              "tab_id",      "asin",            "country",      "captured_at"};

// The storage state's keys in the order the README gives, at every level;
// how many localStorage entries it holds.
inline std::size_t expect_storage_state_order(const nlohmann::ordered_json& state) {
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{"cookies", "origins"}));
  EXPECT_FALSE(state.at("cookies").empty());
  for (const auto& cookie : state.at("cookies")) {
    EXPECT_EQ(keys_of(cookie), (std::vector<std::string>{"name", "value", "domain", "path", "expires", "httpOnly",
                                                         "secure", "sameSite"}));
  }
  std::size_t entries = 0;
  for (const auto& origin : state.at("origins")) {
    EXPECT_EQ(keys_of(origin), (std::vector<std::string>{"origin", "localStorage"}));
    for (const auto& entry : origin.at("localStorage")) {
      EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"name", "value"}));
      ++entries;
    }
  }
  return entries;
}

inline bool has_cookie(const nlohmann::json& state, const std::string& name, const std::string& domain) {
  for (const auto& cookie : state.at("cookies")) {
    if (cookie.value("name", "") == name && cookie.value("domain", "") == domain) return true;
  }
  return false;
}

// One headless browser and one marketplace for the suite: each test works in
// tabs of its own, and the browser keeps the login once a test has made it.
class CliEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new vorlane_test::MarketplaceServer();
    browser_ = new vorlane_test::TestBrowser();
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete server_;
    browser_ = nullptr;
    server_ = nullptr;
  }

  std::string origin() const { return server_->origin("www.amazon.com"); }
  std::string cdp_url() const { return browser_->cdp_url(); }

  // Logs the browser in through `init`: the login page's script sets the cookie.
  void log_in() {
    const auto run = vorlane({"amazon-rufus", "init", "us", "--cdp-url", cdp_url(), "--marketplace-url",
                              origin() + "/ap/signin?login_after_ms=0", "--timeout", "20"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(origin() + "/ap/signin"), std::string::npos) << run.err;
    ASSERT_TRUE(server_->wait_for_request("/test/set-login", 10s));
    ASSERT_TRUE(vorlane_test::wait_for_cookie(cdp_url(), "at-main", 10s)) << "the login cookie never reached the jar";
  }

  inline static vorlane_test::MarketplaceServer* server_ = nullptr;
  inline static vorlane_test::TestBrowser* browser_ = nullptr;
};

}  // namespace cli_e2e
