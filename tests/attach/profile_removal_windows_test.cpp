// Removing the owned profile on Windows: under a home with non-ASCII letters,
// with read-only files, and not while a browser holds its lock file.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
namespace fs = std::filesystem;
using vorlane::amazon_rufus::domain::ChromeCdpUnavailableError;

const std::string kInUsePrefix = "vorlane Rufus Chrome profile 正被运行中的调试 Chrome 使用（进程 ";

void put(const fs::path& file, const std::string& content, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  ::SetFileAttributesW(file.c_str(), attributes);
}

class WindowsProfileRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user's folder as Windows names it, "Jürgen 张" (UTF-8 in the variable as the tool reads it).
    home_ = temp_.path() / platform::path_from_utf8("Jürgen 张");
    fs::create_directories(home_);
    vorlane_test::set_env(vorlane_test::home_variable(), platform::utf8_from_path(home_));
  }
  void TearDown() override {
    vorlane_test::set_env(vorlane_test::home_variable(), platform::utf8_from_path(temp_.path()));
  }
  fs::path profile(int port) const {
    return home_ / ".vorlane" / "chrome-profiles" / ("amazon-rufus-" + std::to_string(port));
  }
  vorlane_test::TempHome temp_;
  fs::path home_;
};

TEST_F(WindowsProfileRemoval, TheOwnedProfileGoesWholeAndOnlyForItsPort) {
  ASSERT_EQ(attach::owned_profile_dir(9222), profile(9222));
  put(profile(9222) / "Default" / "Preferences", "{}");
  put(profile(9222) / "Default" / "Cache" / "data_0", "x", FILE_ATTRIBUTE_READONLY);
  put(profile(9222) / platform::path_from_utf8("Profil für 工作") / "Preferences", "{}", FILE_ATTRIBUTE_READONLY);
  put(profile(9222) / "lockfile", "");  // left by a browser that is gone
  put(profile(9333) / "Local State", "{}");

  EXPECT_TRUE(attach::clear_owned_profile(vorlane_test::endpoint_of("http://127.0.0.1:9222")));

  EXPECT_FALSE(fs::exists(profile(9222)));
  EXPECT_TRUE(fs::exists(profile(9333) / "Local State"));
  EXPECT_FALSE(attach::clear_owned_profile(vorlane_test::endpoint_of("http://127.0.0.1:9222")));
}

TEST_F(WindowsProfileRemoval, ALockFileABrowserHoldsRefusesAndDeletesNothing) {
  put(profile(9222) / "Default" / "Preferences", "{}");
  put(profile(9222) / "lockfile", "");
  HANDLE held = ::CreateFileW((profile(9222) / "lockfile").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::string message = "no error";
  try {
    attach::clear_owned_profile(vorlane_test::endpoint_of("http://127.0.0.1:9222"));
  } catch (const ChromeCdpUnavailableError& e) {
    message = e.what();
  }
  ::CloseHandle(held);
  EXPECT_EQ(message.rfind(kInUsePrefix, 0), 0u) << message;
  EXPECT_TRUE(fs::exists(profile(9222) / "Default" / "Preferences"));
}

}  // namespace
