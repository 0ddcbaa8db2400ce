// --output on Windows: private new files, whole replacement, and the nodes it refuses.

#include "cli/output.hpp"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/failure.hpp"
#include "platform/files.hpp"
#include "platform/interruption.hpp"
#include "support/cli_run.hpp"
#include "support/held_file.hpp"

namespace vorlane::cli {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) { return platform::read_file(path); }

std::vector<std::wstring> names_in(const fs::path& dir) {
  std::vector<std::wstring> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().wstring());
  return names;
}

// An entry for the user, and every entry for the user, SYSTEM or the
// Administrators; with `protected_too`, nothing inherited from the folder
// either (Wine keeps the entries but drops that flag).
::testing::AssertionResult is_private(const fs::path& path, bool protected_too = false) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
    return ::testing::AssertionFailure() << "no security information";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  std::vector<unsigned char> user(256);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size);
  ::CloseHandle(token);
  const PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  auto result = ::testing::AssertionSuccess();
  if (protected_too && !(control & SE_DACL_PROTECTED)) result = ::testing::AssertionFailure() << "inherits";
  if (!dacl) result = ::testing::AssertionFailure() << "no access list: open to everyone";
  bool mine = false;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ::GetAce(dacl, i, reinterpret_cast<void**>(&ace));
    const PSID sid = &ace->SidStart;
    mine = mine || ::EqualSid(sid, me);
    if (!::EqualSid(sid, me) && !::IsWellKnownSid(sid, WinLocalSystemSid) &&
        !::IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
      result = ::testing::AssertionFailure() << "an entry for someone else";
  }
  if (!mine) result = ::testing::AssertionFailure() << "no entry for the user";
  ::LocalFree(descriptor);
  return result;
}

class WindowsOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / (L"vorlane-output-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                        std::to_wstring(::GetTickCount64()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string utf8(const fs::path& p) const { return platform::utf8_from_path(p); }
  fs::path dir_;
};

TEST_F(WindowsOutput, ANewFileIsPrivateAndNamedAsGiven) {
  const std::string path = utf8(dir_) + "\\Sitzung-配置-ü.json";
  std::ostringstream out;
  write_result("{\"a\":1}\n", path, out);
  EXPECT_EQ(names_in(dir_), std::vector<std::wstring>{L"Sitzung-\u914d\u7f6e-\u00fc.json"});
  EXPECT_EQ(slurp(dir_ / L"Sitzung-\u914d\u7f6e-\u00fc.json"), "{\"a\":1}\n");
  EXPECT_TRUE(is_private(dir_ / L"Sitzung-\u914d\u7f6e-\u00fc.json"));
  EXPECT_EQ(out.str(), "");
}

TEST_F(WindowsOutput, AnOldFileIsReplacedWholeAndMadePrivate) {
  const fs::path file = dir_ / "state.json";
  std::ofstream(file, std::ios::binary) << std::string(10000, 'x');
  std::ostringstream out;
  write_result("new", utf8(file), out);
  EXPECT_EQ(slurp(file), "new");
  EXPECT_TRUE(is_private(file));
  EXPECT_EQ(names_in(dir_), std::vector<std::wstring>{L"state.json"});
}

TEST_F(WindowsOutput, APathBeyondTheOldLengthLimitIsWritten) {
  fs::path deep = dir_;
  while (deep.wstring().size() < 300) deep /= L"tief-\u00fc-0123456789";
  ASSERT_TRUE(fs::create_directories(L"\\\\?\\" + deep.wstring()));
  std::ostringstream out;
  write_result("{}", utf8(deep) + "\\seed.json", out);
  EXPECT_EQ(slurp(deep / "seed.json"), "{}");
}

TEST_F(WindowsOutput, NulAndTheConsoleAreWrittenInPlace) {
  for (const char* device : {"NUL", "nul", "\\\\.\\NUL"}) {
    std::ostringstream out;
    EXPECT_NO_THROW(check_output(device)) << device;
    EXPECT_NO_THROW(write_result("x", std::string(device), out)) << device;
  }
  EXPECT_NO_THROW(check_output("CON"));
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(WindowsOutput, NodesThatAreNoResultFileAreRefusedAndChangeNothing) {
  fs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "keep.json") << "keep";
  const std::string base = utf8(dir_);
  const std::string cases[] = {
      base + "\\sub",                   // a folder
      base + "\\sub\\",                 // a name ending in a separator
      base + "\\",                      // the folder itself
      base + "\\nope\\f.json",          // a missing folder
      base + "\\nul.json",              // a device under a file's name
      base + "\\COM1",                  //
      base + "\\" + std::string(256, 'n'),  // a name too long for the file system
      base + "\\keep.json:x",             // a hidden stream of keep.json
      base + "\\keep.json::$DATA",        // keep.json itself, by its stream's name
      base + "\\x.json:",                 //
      base + "\\x.json.",                 // names the system would cut short
      base + "\\x.json ",                 //
      base + "\\x.json. .",               //
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    std::ostringstream out;
    try {
      write_result("{\"cookies\": []}", path, out);
      ADD_FAILURE() << "written";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("--output ", 0), 0u) << e.what();
    }
    EXPECT_THROW(check_output(path), UsageError);
  }
  std::vector<std::wstring> names = names_in(dir_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"keep.json", L"sub"}));
  EXPECT_EQ(slurp(dir_ / "keep.json"), "keep");
  EXPECT_TRUE(fs::is_empty(dir_ / "sub"));
}

TEST_F(WindowsOutput, TheCommandLineRefusesStreamsAndCutNamesWithTwo) {
  std::ofstream(dir_ / "keep.json") << "keep";
  for (const std::string name : {"keep.json:x", "x.json.", "x.json "}) {
    const auto run = vorlane_test::vorlane({"amazon-rufus", "capture", "US", "B0X", "--output", utf8(dir_) + "\\" + name});
    EXPECT_EQ(run.exit_code, 2) << name << run.err;
    EXPECT_EQ(run.err.rfind("--output 的文件名", 0), 0u) << run.err;
  }
  EXPECT_EQ(names_in(dir_), std::vector<std::wstring>{L"keep.json"});
  EXPECT_EQ(slurp(dir_ / "keep.json"), "keep");
}

TEST_F(WindowsOutput, ADriveAndANameWithoutASeparatorIsInThatDrivesCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const std::string path = utf8(dir_).substr(0, 2) + "result.json";
  write_result("{}", path, std::cout);
  fs::current_path(before);
  EXPECT_EQ(slurp(dir_ / "result.json"), "{}");
}

TEST_F(WindowsOutput, AResultHeldForAMomentIsReplacedAndOneHeldForGoodFailsInterruptibly) {
  const fs::path file = dir_ / "result.json";
  std::ofstream(file) << "old";
  {
    const vorlane_test::HeldFile scanner(file, std::chrono::milliseconds(300));
    ASSERT_TRUE(scanner.held());
    write_result("new", utf8(file), std::cout);
  }
  EXPECT_EQ(slurp(file), "new");

  const vorlane_test::HeldFile holder(file, std::chrono::milliseconds(0));
  ASSERT_TRUE(holder.held());
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::request_interruption(platform::kSignalInterrupt);
  });
  EXPECT_THROW(write_result("newer", utf8(file), std::cout), platform::InterruptedError);
  interrupter.join();
  platform::clear_interruption();
  EXPECT_EQ(names_in(dir_), std::vector<std::wstring>{L"result.json"});
}

TEST(WindowsOutputStream, WithoutAPathTheTextGoesToTheStream) {
  std::ostringstream out;
  write_result("hello\n", std::nullopt, out);
  EXPECT_EQ(out.str(), "hello\n");
  std::ostream closed(nullptr);
  EXPECT_THROW(write_result("x", std::nullopt, closed), std::runtime_error);
}

TEST(WindowsOnlyOutput, ANewFileInheritsNothingFromItsFolder) {
  const fs::path file = fs::temp_directory_path() / (L"vorlane-output-acl-" + std::to_wstring(::GetCurrentProcessId()));
  std::ostringstream out;
  write_result("{}", platform::utf8_from_path(file), out);
  EXPECT_TRUE(is_private(file, /*protected_too=*/true));
  fs::remove(file);
}

// Symbolic links (Developer Mode or an elevated prompt) and junctions: Wine
// gives neither as Windows does.
TEST(WindowsOnlyOutput, LinksAreFollowedOnlyToAFileAndNeverWhenTheyLeadNowhere) {
  const fs::path dir = fs::temp_directory_path() / (L"vorlane-output-links-" + std::to_wstring(::GetCurrentProcessId()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "real.json") << "old";
  const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!::CreateSymbolicLinkW((dir / "link.json").c_str(), L"real.json", flags)) {
    fs::remove_all(dir);
    GTEST_SKIP() << "symbolic links cannot be created here (privilege)";
  }
  ::CreateSymbolicLinkW((dir / "dangling.json").c_str(), L"missing\\x.json", flags);
  ::CreateSymbolicLinkW((dir / "dir-link").c_str(), L"sub", flags | SYMBOLIC_LINK_FLAG_DIRECTORY);
  std::ostringstream out;
  write_result("new", platform::utf8_from_path(dir / "link.json"), out);
  EXPECT_EQ(platform::read_file(dir / "real.json"), "new");
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_THROW(write_result("x", platform::utf8_from_path(dir / "dangling.json"), out), UsageError);
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_THROW(write_result("x", platform::utf8_from_path(dir / "dir-link"), out), UsageError);
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
  fs::remove_all(dir);
}

// A viewer that keeps the old result open: the new one still replaces it, private.
TEST(WindowsOnlyOutput, AResultHeldOpenByAnotherProgramIsReplaced) {
  const fs::path dir = fs::temp_directory_path() / (L"vorlane-output-held-" + std::to_wstring(::GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path file = dir / "seed.json";
  std::ofstream(file) << "old";
  HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::ostringstream out;
  EXPECT_NO_THROW(write_result("new", platform::utf8_from_path(file), out));
  ::CloseHandle(held);
  EXPECT_EQ(platform::read_file(file), "new");
  EXPECT_TRUE(is_private(file, /*protected_too=*/true));
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"seed.json"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorlane::cli
