// A DevToolsActivePort file that is no browser's: what only POSIX makes of a
// path (FIFOs, links to devices).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "automation/cdp/client.hpp"
#include "automation/fake_cdp_server.hpp"
#include "fault_fixtures.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorlane_fault;
using nlohmann::json;

// In the first folder looked at, DevToolsActivePort is no browser's file: a
// FIFO nobody writes, a link to an endless device, a huge file. Each is passed
// over, quickly, for the owned profile's file. A link to a real file is read.
TEST(HostileActivePortFile, OnlyASmallRegularFileIsRead) {
  vorlane_test::FakeCdpServer server;
  server.set_http(404, "no version document");
  server.set_script([](vorlane_test::FakeCdpServer& s, const json& c) {
    if (c.value("method", "") != "Target.getBrowserContexts") return false;
    s.answer(c, {{"browserContextIds", json::array()}, {"defaultBrowserContextId", "CTX-DEFAULT"}});
    return true;
  });
  vorlane_test::TempHome home;
  const std::string port = std::to_string(server.port());
  const fs::path owned = home.path() / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + port);
  fs::create_directories(owned);
  std::ofstream(owned / "DevToolsActivePort") << port << "\n/devtools/browser/owned\n";
  const fs::path real = home.path() / "real-DevToolsActivePort";
  std::ofstream(real) << port << "\n/devtools/browser/linked\n";

  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> plant;
    const char* used;  // the path of the upgrade
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "/devtools/browser/owned"},
      {"a link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }, "/devtools/browser/owned"},
      {"a huge file",
       [&](const fs::path& file) {
         std::ofstream(file) << port << "\n/devtools/browser/huge\n";
         fs::resize_file(file, std::uintmax_t{64} << 20);
       },
       "/devtools/browser/owned"},
      {"a link to a real file", [&](const fs::path& file) { fs::create_symlink(real, file); }, "/devtools/browser/linked"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home.path() / ("profile-" + std::to_string(i++));
    fs::create_directories(dir);
    c.plant(dir / "DevToolsActivePort");
    automation::cdp::ClientOptions options;
    options.discovery.profile_dirs = {dir, owned};
    automation::cdp::CdpClient client(options);
    const Failure f = run_bounded(30s, [&] { client.connect_over_cdp(automation::CdpEndpoint::parse(server.http_url())); });
    EXPECT_FALSE(f.error) << messages_of(f.error);
    EXPECT_LT(f.took, 5000ms);
    const auto targets = server.upgrade_targets();
    EXPECT_EQ(targets.empty() ? "(no upgrade)" : targets.back(), c.used);
    client.stop();
  }
}
}  // namespace
