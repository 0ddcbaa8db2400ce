// The path rules of the browser search, for both platforms' paths.

#include <gtest/gtest.h>

#include <string>

#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
using attach::PathStyle;

TEST(ChromePathRules, ABareNameIsMadeRelativeAndAnyDirectoryPartIsKept) {
  struct Case {
    const char* path;
    PathStyle style;
    const char* expected;
  };
  const Case cases[] = {
      {"chrome", PathStyle::posix, "./chrome"},
      {"bin/chrome", PathStyle::posix, "bin/chrome"},
      {"/opt/chrome", PathStyle::posix, "/opt/chrome"},
      // A backslash or a colon is part of a file name on Linux.
      {"C:\\chrome.exe", PathStyle::posix, "./C:\\chrome.exe"},
      {"chrome.exe", PathStyle::windows, ".\\chrome.exe"},
      {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", PathStyle::windows,
       "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"},
      {"C:/Program Files/chrome.exe", PathStyle::windows, "C:/Program Files/chrome.exe"},
      {"D:chrome.exe", PathStyle::windows, "D:chrome.exe"},
      {"\\\\server\\share\\chrome.exe", PathStyle::windows, "\\\\server\\share\\chrome.exe"},
      {"browsers\\chrome.exe", PathStyle::windows, "browsers\\chrome.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(attach::launchable_path(c.path, c.style), c.expected) << c.path;
}

TEST(ChromePathRules, InstallFolderPathsUseOneSeparator) {
  struct Case {
    const char* base;
    PathStyle style;
    const char* expected;
  };
  const Case cases[] = {
      {"C:\\Program Files", PathStyle::windows, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"},
      {"C:\\Users\\zoë\\AppData\\Local\\", PathStyle::windows,
       "C:\\Users\\zoë\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe"},
      {"C:", PathStyle::windows, "C:Google\\Chrome\\Application\\chrome.exe"},
      {"", PathStyle::windows, "Google\\Chrome\\Application\\chrome.exe"},
      {"/opt/pf", PathStyle::posix, "/opt/pf/Google/Chrome/Application/chrome.exe"},
      {"/opt/pf/", PathStyle::posix, "/opt/pf/Google/Chrome/Application/chrome.exe"},
      {"", PathStyle::posix, "Google/Chrome/Application/chrome.exe"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(attach::path_below(c.base, "Google/Chrome/Application/chrome.exe", c.style), c.expected) << c.base;
}

}  // namespace
