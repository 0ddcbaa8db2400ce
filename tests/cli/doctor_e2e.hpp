#pragma once
// The doctor end-to-end suite's shared part: running both forms of a look,
// reading its lines by check, and the suite's marketplace.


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

#include "support/cli_run.hpp"
#include "support/marketplace_pages.hpp"
#include "support/marketplace_server.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"

namespace doctor_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorlane_test::Run;
using vorlane_test::vorlane;

// Every entry below `dir` (links not followed) with a regular file's bytes.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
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

inline Doctor doctor(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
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

inline std::vector<std::string> check_names(const Doctor& d) {
  std::vector<std::string> names;
  for (const auto& check : d.json.at("checks")) names.push_back(check.at("check"));
  return names;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The tabs of the browser on `port` with their addresses: a look must open,
// close and navigate none of them.
inline std::multiset<std::string> tabs(int port) {
  std::multiset<std::string> seen;
  const auto answer = vorlane_test::local_http_get(port, "/json/list");
  if (!answer) return seen;
  for (const auto& target : nlohmann::json::parse(answer->body))
    if (target.value("type", "") == "page") seen.insert(target.value("id", "") + " " + target.value("url", ""));
  return seen;
}

inline const std::vector<std::string> kAllChecks{"executable",         "endpoint",    "browser", "profile", "profile_in_use",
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
    ASSERT_TRUE(vorlane_test::wait_for_cookie(cdp_url, "at-main", 10s)) << "the login cookie never reached the jar";
  }

  inline static vorlane_test::MarketplaceServer* server_ = nullptr;
};

}  // namespace doctor_e2e
