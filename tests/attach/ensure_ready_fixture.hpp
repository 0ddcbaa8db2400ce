#pragma once
// The no-browser fixture of the attach-or-launch tests: nothing to find on the
// search path or in the install folders, an empty working directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "attach/attach_fixtures.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_home.hpp"
#include "platform/env.hpp"
#include "support/test_browser.hpp"

namespace attach_test {

class EnsureReadyNoBrowser : public ::testing::Test {
 protected:
  vorlane_test::TempHome home;
  fs::path empty = vorlane_test::make_temp_dir("vorlane-empty");
  // No browser anywhere: an empty search path, no install variables, an empty working directory.
  ScopedEnv path{"PATH", empty.string()};
  ScopedEnv pf{"ProgramFiles", std::nullopt};
  ScopedEnv pf86{"ProgramFiles(x86)", std::nullopt};
  ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  ScopedCwd cwd{empty};
  vorlane_test::FakeClock clock;
  platform::SystemEnv env{clock};
  std::string cdp_url = "http://127.0.0.1:" + std::to_string(vorlane_test::free_port());

  ~EnsureReadyNoBrowser() override {
    std::error_code ec;
    fs::remove_all(empty, ec);
  }
};

}  // namespace attach_test
