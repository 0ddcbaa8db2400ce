#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/environment.hpp"

namespace {

using Files = std::vector<std::string>;

TEST(WindowsCommandCandidates, SearchesEachPathEntryWithEachExtension) {
  struct Case {
    const char* name;
    const char* path;
    const char* pathext;
    Files expected;
  };
  const Case cases[] = {
      {"chrome.exe", "C:\\a;C:\\b\\", ".COM;.EXE", {"C:\\a\\chrome.exe", "C:\\b\\chrome.exe"}},
      {"chrome", "C:\\a", ".COM;.EXE", {"C:\\a\\chrome.COM", "C:\\a\\chrome.EXE"}},
      // Quoted and empty entries, a forward slash at the end; never the current directory.
      {"msedge.exe", ";\"C:\\Program Files\\Edge\";;D:/tools/", "",
       {"C:\\Program Files\\Edge\\msedge.exe", "D:/tools/msedge.exe"}},
      {"chrome", "C:\\a", "", {"C:\\a\\chrome.COM", "C:\\a\\chrome.EXE", "C:\\a\\chrome.BAT", "C:\\a\\chrome.CMD"}},
      // A dot in a folder of the path entry is no extension of the name.
      {"google-chrome", "C:\\x.y", ".EXE", {"C:\\x.y\\google-chrome.EXE"}},
      // A directory part: as given, extensions still tried.
      {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "C:\\a", ".EXE",
       {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"}},
      {"tools\\chrome", "C:\\a", ".EXE", {"tools\\chrome.EXE"}},
      {"D:chrome.exe", "C:\\a", ".EXE", {"D:chrome.exe"}},
      {"C:\\v1.2\\chrome", "C:\\a", ".EXE", {"C:\\v1.2\\chrome.EXE"}},
      {"chrome", "", ".EXE", {}},
      {"", "C:\\a", ".EXE", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::windows_command_candidates(c.name, c.path, c.pathext), c.expected) << c.name << " in " << c.path;
}

}  // namespace
