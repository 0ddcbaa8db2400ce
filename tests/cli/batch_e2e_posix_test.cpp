// Many products in one `capture` run, against headless Chromium and the
// imitation marketplace at its default address (port 443 mapped to it), as a
// person's browser reaches https://www.amazon.com/dp/ASIN.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_run.hpp"
#include "support/marketplace_server.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorlane_test::Response;

std::vector<json> lines_of(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

class CliBatchEndToEnd : public ::testing::Test {
 protected:
  CliBatchEndToEnd() {
    // A product page that loads but never sends its seed, one that is not
    // there, and one that never finishes loading.
    server_.serve("/dp/B0BATCHNONE", {.body = "<!doctype html><title>no seed</title><p>nothing here</p>"});
    server_.serve("/dp/B0BATCH404", {.status = 404, .body = "<!doctype html><title>Page Not Found</title>"});
    server_.serve("/dp/B0BATCHHANG", {.body = "<!doctype html><title>slow</title><script src=\"/hang\"></script>"});
  }

  std::vector<std::string> command(std::vector<std::string> asins, std::vector<std::string> more = {}) const {
    std::vector<std::string> args{VORLANE_CLI_PATH, "amazon-rufus", "capture", "us"};
    args.insert(args.end(), asins.begin(), asins.end());
    args.insert(args.end(), {"--cdp-url", browser_.cdp_url(), "--timeout", "20"});
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Waits until the browser lists `pages` tabs again: ours are closed as they finish.
  bool back_to(std::size_t pages) const {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (vorlane_test::page_count(browser_.port()) != pages) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  vorlane_test::TempHome home_;
  vorlane_test::MarketplaceServer server_;
  vorlane_test::TestBrowser browser_{{.extra_args = {vorlane_test::default_https_port_flag(server_.port())}}};
};

TEST_F(CliBatchEndToEnd, TwentyProductsWithAFailureEachGiveOneLineEachAndExitFour) {
  std::vector<std::string> asins;
  for (int i = 0; i < 17; ++i) asins.push_back("B0BATCH" + std::to_string(100 + i));
  asins.insert(asins.begin() + 3, "B0BATCHNONE");
  asins.insert(asins.begin() + 7, "B0BATCH404");
  asins.push_back("b0batch105");  // the same product as B0BATCH105, in another spelling
  ASSERT_EQ(asins.size(), 20u);
  const std::size_t pages_before = vorlane_test::page_count(browser_.port());

  const auto run = vorlane_test::run_program(command(asins, {"--parallel", "6"}));
  EXPECT_EQ(run.exit_code, 4) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 20u) << run.out;
  std::multiset<std::string> seen;
  for (const auto& line : lines) {
    const std::string asin = line.at("asin");
    seen.insert(asin);
    if (asin == "B0BATCHNONE" || asin == "B0BATCH404") {
      EXPECT_EQ(line.at("error").at("exit_code"), 4) << line.dump();
      EXPECT_NE(line.at("error").at("message").get<std::string>().find("https://www.amazon.com/dp/" + asin),
                std::string::npos)
          << line.dump();
      EXPECT_FALSE(line.contains("seed_request"));
    } else {
      const auto& seed = line.at("seed_request");
      EXPECT_EQ(seed.at("asin"), asin);
      EXPECT_EQ(seed.at("page_url"), "https://www.amazon.com/dp/" + asin);
      EXPECT_EQ(json::parse(seed.at("request_body").get<std::string>()).at("asin"), asin);
    }
  }
  EXPECT_EQ(seen.count("B0BATCH105"), 2u);  // reported at both places
  // Captured once: the marketplace saw one seed of it.
  std::size_t seeds_of_105 = 0;
  for (const auto& r : server_.requests_with_path_prefix("/rufus/cl/streaming"))
    seeds_of_105 += r.body.find("B0BATCH105") != std::string::npos;
  EXPECT_EQ(seeds_of_105, 1u);
  EXPECT_TRUE(back_to(pages_before)) << "tabs of the run left open";
}

TEST_F(CliBatchEndToEnd, CurlFormAnAsinsFileAndWhatIsRefusedBeforeAnyBrowserWork) {
  const auto file = home_.path() / "asins.txt";
  std::ofstream(file) << "# products to capture\nB0BATCHF01\n\n  B0BATCHF02   # the second\n";
  const auto run = vorlane_test::run_program(command({}, {"--asins-file", file.string(), "--format", "curl"}));
  ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
  EXPECT_EQ(run.out.rfind("# B0BATCHF0", 0), 0u) << run.out;
  for (const char* asin : {"B0BATCHF01", "B0BATCHF02"}) {
    const auto at = run.out.find(std::string("# ") + asin + "\ncurl ");
    EXPECT_NE(at, std::string::npos) << run.out;
  }
  // A refused ASIN or --page-url with several is a usage error before any browser work.
  const auto absent = (home_.path() / "absent.txt").string();
  for (const auto& args : {command({"B0REFUSED1", "B0/../X"}),
                           command({"B0REFUSED1", "B0REFUSED2"}, {"--page-url", "https://www.amazon.com/dp/X"}),
                           command({"B0REFUSED1"}, {"--asins-file", absent})}) {
    const auto refused = vorlane_test::run_program(args);
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_TRUE(server_.requests_with_path_prefix("/dp/B0REFUSED").empty());
}

// Ctrl-C in the middle: the lines written stay, the open tabs are closed, and
// the command exits as a shell reports SIGINT.
TEST_F(CliBatchEndToEnd, CtrlCKeepsTheLinesWrittenAndClosesTheOpenTabs) {
  const auto output = home_.path() / "lines.jsonl";
  const std::size_t pages_before = vorlane_test::page_count(browser_.port());
  const auto started = vorlane_test::start_program(
      command({"B0BATCHC01", "B0BATCHHANG", "B0BATCHC02"}, {"--parallel", "3", "--output", output.string()}), {},
      /*own_group=*/true);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (lines_of(vorlane_test::slurp(output)).size() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(lines_of(vorlane_test::slurp(output)).size(), 2u);
  ASSERT_EQ(::kill(-started.pid, SIGINT), 0);
  const auto run = vorlane_test::finish_program(started, 30s);
  EXPECT_EQ(run.exit_code, 128 + SIGINT) << run.err;
  EXPECT_TRUE(run.err.ends_with("已中断（收到 SIGINT）\n")) << run.err;
  const auto lines = lines_of(vorlane_test::slurp(output));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(line.contains("seed_request")) << line.dump();
  EXPECT_TRUE(back_to(pages_before)) << "the hanging product's tab was left open";
  EXPECT_TRUE(browser_.alive());
}

// On a terminal the progress line is kept up to date and cleared at the end;
// piped (the other tests) standard error has none of it.
TEST_F(CliBatchEndToEnd, ProgressLineOnATerminalOnly) {
  const auto shown = vorlane_test::standard_error_on_a_terminal(command({"B0BATCHT01", "B0BATCHNONE"}));
  EXPECT_NE(shown.find("已捕获 0/2，失败 0，剩余 2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("已捕获 1/2，失败 1，剩余 0"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\r\033[K")) << shown;
  const auto piped = vorlane_test::run_program(command({"B0BATCHT02", "B0BATCHT03"}));
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err.find("已捕获"), std::string::npos) << piped.err;
}

}  // namespace
