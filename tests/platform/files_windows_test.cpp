// Atomic writes and UTF-8 paths on Windows.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/atomic_write.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;

class WindowsFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / (L"vorlane-files-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                        std::to_wstring(::GetTickCount64()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Names in `dir`, as Windows stores them: no temporary file may stay behind.
  static std::vector<std::wstring> entries(const fs::path& dir) {
    std::vector<std::wstring> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().wstring());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(WindowsFiles, Utf8TextNamesTheFileWindowsShows) {
  const fs::path folder = dir_ / platform::path_from_utf8("Prüfung 配置");
  fs::create_directories(folder);
  const fs::path file = folder / platform::path_from_utf8("Präferenzen");
  platform::write_file_atomically(file, "{\"ü\":1}");

  EXPECT_EQ(entries(folder), std::vector<std::wstring>{L"Pr\u00e4ferenzen"});
  EXPECT_EQ(platform::read_file(dir_ / L"Pr\u00fcfung \u914d\u7f6e" / L"Pr\u00e4ferenzen"), "{\"ü\":1}");
  EXPECT_EQ(platform::utf8_from_path(file.filename()), "Präferenzen");
  EXPECT_EQ(platform::path_from_utf8(platform::utf8_from_path(file)), file);
}

TEST_F(WindowsFiles, ReplacesAnExistingFileAndLeavesNoTemporaryFile) {
  const fs::path file = dir_ / "Preferences";
  platform::write_file_atomically(file, "old");
  platform::write_file_atomically(file, std::string("new\0bytes\xff", 10));
  EXPECT_EQ(platform::read_file(file), std::string("new\0bytes\xff", 10));
  EXPECT_EQ(entries(dir_), std::vector<std::wstring>{L"Preferences"});
}

TEST_F(WindowsFiles, AFailedReplaceKeepsWhatStoodThereAndNoTemporaryFile) {
  fs::create_directories(dir_ / "taken" / "inner");
  EXPECT_THROW(platform::write_file_atomically(dir_ / "taken", "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inner"));
  EXPECT_EQ(entries(dir_), std::vector<std::wstring>{L"taken"});
  EXPECT_THROW(platform::write_file_atomically(dir_ / "no-dir" / "file", "x"), std::system_error);
  EXPECT_EQ(entries(dir_), std::vector<std::wstring>{L"taken"});
}

TEST_F(WindowsFiles, PathsBeyondTheOldLengthLimit) {
  fs::path deep = dir_;
  while (deep.wstring().size() < 400) deep /= L"verschachtelt-\u00fc-0123456789";
  ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + dir_.wstring()).c_str(), nullptr) ||
              ::GetLastError() == ERROR_ALREADY_EXISTS);
  std::wstring made = L"\\\\?\\" + dir_.wstring();
  for (auto it = std::next(deep.begin(), std::distance(dir_.begin(), dir_.end())); it != deep.end(); ++it) {
    made += L"\\" + it->wstring();
    ASSERT_TRUE(::CreateDirectoryW(made.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
  }
  platform::write_file_atomically(deep / "Preferences", "{}");
  platform::write_file_atomically(deep / "Preferences", "{\"a\":1}");
  EXPECT_EQ(platform::read_file(deep / "Preferences"), "{\"a\":1}");
  EXPECT_EQ(platform::read_regular_file(deep / "Preferences", 100), "{\"a\":1}");
}

TEST_F(WindowsFiles, ReadRegularFileTakesOnlyARegularFileWithinTheLimit) {
  platform::write_file_atomically(dir_ / "small", "12345");
  EXPECT_EQ(platform::read_regular_file(dir_ / "small", 5), "12345");
  EXPECT_EQ(platform::read_regular_file(dir_ / "small", 4), std::nullopt);
  EXPECT_EQ(platform::read_regular_file(dir_, 100), std::nullopt);
  EXPECT_EQ(platform::read_regular_file(dir_ / "missing", 100), std::nullopt);
  EXPECT_EQ(platform::read_regular_file("NUL", 100), std::nullopt);
  EXPECT_EQ(platform::read_regular_file("CONIN$", 100), std::nullopt);
}

TEST(WindowsReadFile, MissingFileIsASystemError) {
  try {
    platform::read_file("C:\\nonexistent\\vorlane\\file");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

// The browser may hold its Preferences open while the owned profile is
// prepared: a rename over it is refused then, and the content must still
// change, or (when the holder shares no deletion) stay whole as it was.
TEST(WindowsOnlyFiles, ReplacesAFileAnotherProgramHoldsOpen) {
  const fs::path dir = fs::temp_directory_path() / (L"vorlane-held-" + std::to_wstring(::GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path file = dir / "Preferences";
  struct Case {
    DWORD share;
    bool must_replace;
  };
  for (const Case c : {Case{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
                       Case{FILE_SHARE_READ | FILE_SHARE_WRITE, false}}) {
    platform::write_file_atomically(file, "old");
    HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    bool replaced = true;
    try {
      platform::write_file_atomically(file, "new");
    } catch (const std::system_error& e) {
      replaced = false;
      EXPECT_FALSE(c.must_replace) << e.what();
    }
    ::CloseHandle(held);
    EXPECT_EQ(platform::read_file(file), replaced ? "new" : "old") << c.share;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << c.share;
  }
  fs::remove_all(dir);
}

}  // namespace
