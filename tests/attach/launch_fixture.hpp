#pragma once
// The launch tests' fixture: a temporary home, the owned profile's place for a
// free port, and a watch on every browser the test wrapper starts.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "attach/attach_fixtures.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"

namespace attach_test {

class Launch : public ::testing::Test {
 protected:
  // Declared first, so it goes last: the browsers are gone before their profiles.
  vorlane_test::TempHome home;
  vorlane_test::LaunchedBrowserWatch watch;
  fs::path tools = home.path() / "tools";
  int port = vorlane_test::free_port();
  std::string cdp_url = "http://127.0.0.1:" + std::to_string(port);
  fs::path profile = home.path() / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + std::to_string(port));

  // Stands in for the browser executable: records how it was called and the
  // default profile's preferences as they are at the start, then becomes the
  // test browser.
  fs::path recording_launcher() {
    const fs::path script = tools / "launcher";
    attach_test::write_file(script,
               "#!/bin/sh\n"
               "printf '%s\\n' \"$0\" \"$@\" > '" + (tools / "argv").string() + "'\n"
               "cp '" + (profile / "Default" / "Preferences").string() + "' '" + (tools / "prefs-at-start").string() +
                   "' 2>/dev/null\n"
               "exec '" + vorlane_test::chromium_wrapper_path().string() + "' \"$@\"\n",
               0755);
    return script;
  }

  std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::string text = attach_test::read_file(file);
    for (std::size_t start = 0; start < text.size();) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
};

}  // namespace attach_test
