// Removing a tree on Windows: relative to open handles, never through a
// reparse point; and the browser's hold on its lock file.

#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_tree.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;

std::wstring long_form(const fs::path& p) { return L"\\\\?\\" + fs::absolute(p).lexically_normal().wstring(); }

void make_dirs(const fs::path& p) {
  std::wstring made;
  for (const auto& part : fs::absolute(p).lexically_normal()) {
    if (made.empty()) {
      made = L"\\\\?\\" + part.wstring();
      continue;
    }
    if (made.back() != L'\\') made += L'\\';
    made += part.wstring();
    ASSERT_TRUE(::CreateDirectoryW(made.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) << p;
  }
}

void put(const fs::path& file, const std::string& content, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  make_dirs(file.parent_path());
  HANDLE h = ::CreateFileW(long_form(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << file;
  DWORD n = 0;
  ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  ::CloseHandle(h);
}

bool present(const fs::path& p) { return ::GetFileAttributesW(long_form(p).c_str()) != INVALID_FILE_ATTRIBUTES; }

class WindowsTree : public testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / (L"vorlane-tree-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                         std::to_wstring(::GetTickCount64()));
    make_dirs(base_);
    base_ = platform::resolve_fully(base_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_;
};

TEST_F(WindowsTree, RemovesANestedProfileWithReadOnlyFilesAndNonAsciiNames) {
  const fs::path profile = base_ / "amazon-rufus-9222";
  put(profile / "Default" / "Preferences", "{}");
  put(profile / "Default" / "Cache" / "data_0", "x", FILE_ATTRIBUTE_READONLY);
  put(profile / platform::path_from_utf8("Lokale Zustände 配置") / "f", "y", FILE_ATTRIBUTE_READONLY);
  put(profile / "Local State", "{}", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(::SetFileAttributesW(long_form(profile / "Default").c_str(), FILE_ATTRIBUTE_READONLY));
  put(base_ / "amazon-rufus-9333" / "keep", "keep");

  platform::remove_tree(profile);

  EXPECT_FALSE(present(profile));
  EXPECT_TRUE(present(base_ / "amazon-rufus-9333" / "keep"));
  EXPECT_TRUE(present(base_));
}

TEST_F(WindowsTree, RemovesATreeDeeperThanTheOldPathLimit) {
  fs::path deep = base_ / "amazon-rufus-9222";
  while (deep.wstring().size() < 600) deep /= L"Verzeichnis-\u00e4\u00f6\u00fc-\u914d\u7f6e";
  put(deep / "Preferences", "{}", FILE_ATTRIBUTE_READONLY);
  platform::remove_tree(base_ / "amazon-rufus-9222");
  EXPECT_FALSE(present(base_ / "amazon-rufus-9222"));
}

TEST_F(WindowsTree, AMissingDirectoryIsAnError) {
  EXPECT_THROW(platform::remove_tree(base_ / "missing"), std::system_error);
  EXPECT_THROW(platform::remove_tree(base_ / "missing-parent" / "child"), std::system_error);
}

TEST_F(WindowsTree, ResolveKeepsAMissingTailAsWritten) {
  make_dirs(base_ / "Real");
  EXPECT_EQ(platform::resolve_fully(base_ / "Real" / "." / "x" / ".." / "Missing" / "Tail"),
            base_ / "Real" / "Missing" / "Tail");
  EXPECT_EQ(platform::resolve_fully(base_ / "Real"), base_ / "Real");
}

TEST_F(WindowsTree, ALockFileCountsAsHeldOnlyWhileSomeoneKeepsItFromDeletion) {
  const fs::path lock = base_ / "lockfile";
  EXPECT_EQ(platform::file_held_open(lock), std::nullopt);
  put(lock, "");
  EXPECT_EQ(platform::file_held_open(lock), std::nullopt);  // left behind by a browser that is gone
  HANDLE held = ::CreateFileW(lock.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(platform::file_held_open(lock).has_value());
  ::CloseHandle(held);
  EXPECT_EQ(platform::file_held_open(lock), std::nullopt);
}

// The system names the holder (Restart Manager): Wine does not.
TEST(WindowsOnlyTree, TheLockFileHolderIsNamed) {
  const fs::path lock = fs::temp_directory_path() / (L"vorlane-lock-" + std::to_wstring(::GetCurrentProcessId()));
  HANDLE held = ::CreateFileW(lock.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto holder = platform::file_held_open(lock);
  ::CloseHandle(held);
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->process_id, ::GetCurrentProcessId());
}

// A junction (no privilege needed) from `link` to `target`.
void make_junction(const fs::path& link, const fs::path& target) {
  make_dirs(link);
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  const std::wstring print = fs::absolute(target).wstring();
  std::vector<std::byte> data(16 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
  const auto put16 = [&](std::size_t at, std::size_t value) {
    const auto v = static_cast<unsigned short>(value);
    std::memcpy(data.data() + at, &v, sizeof v);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(data.data(), &tag, sizeof tag);
  put16(4, data.size() - 8);
  put16(8, 0);
  put16(10, substitute.size() * sizeof(wchar_t));
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));
  put16(14, print.size() * sizeof(wchar_t));
  std::memcpy(data.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(data.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()), nullptr,
                                    0, &n, nullptr);
  ::CloseHandle(h);
  ASSERT_TRUE(ok) << ::GetLastError();
}

// Junctions and symbolic links inside go as links; what they lead to stays.
TEST(WindowsOnlyTree, ReparsePointsInsideAreRemovedAsLinks) {
  const fs::path base = platform::resolve_fully(fs::temp_directory_path()) /
                        (L"vorlane-links-" + std::to_wstring(::GetCurrentProcessId()));
  const fs::path profile = base / "amazon-rufus-9222";
  const fs::path outside = base / "outside";
  put(outside / "keep.txt", "keep");
  put(outside / "sub" / "deep.txt", "deep", FILE_ATTRIBUTE_READONLY);
  put(profile / "Default" / "Preferences", "{}");
  make_junction(profile / "Default" / "junction", outside);
  make_junction(profile / "dangling-junction", base / "nowhere");
  const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  const bool dir_link = ::CreateSymbolicLinkW((profile / "dir-link").c_str(), outside.c_str(),
                                              flags | SYMBOLIC_LINK_FLAG_DIRECTORY);
  const bool file_link = ::CreateSymbolicLinkW((profile / "file-link").c_str(), (outside / "keep.txt").c_str(), flags);

  platform::remove_tree(profile);

  EXPECT_FALSE(present(profile));
  EXPECT_EQ(platform::read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(platform::read_file(outside / "sub" / "deep.txt"), "deep");
  ::SetFileAttributesW((outside / "sub" / "deep.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
  fs::remove_all(base);
  // Symbolic links need Developer Mode or an elevated prompt; junctions were tested either way.
  if (!dir_link || !file_link) GTEST_SKIP() << "symbolic links could not be created here (privilege)";
}

// The tree's own directory, or one above it, turned into a junction after it
// was resolved: the walk stops instead of following it.
TEST(WindowsOnlyTree, AJunctionOnTheWayIsRefused) {
  const fs::path base = platform::resolve_fully(fs::temp_directory_path()) /
                        (L"vorlane-swap-" + std::to_wstring(::GetCurrentProcessId()));
  put(base / "outside" / "amazon-rufus-9222" / "keep.txt", "keep");
  make_junction(base / "root", base / "outside");
  EXPECT_THROW(platform::remove_tree(base / "root" / "amazon-rufus-9222"), std::system_error);
  make_junction(base / "profile-link", base / "outside" / "amazon-rufus-9222");
  EXPECT_THROW(platform::remove_tree(base / "profile-link"), std::system_error);
  EXPECT_EQ(platform::read_file(base / "outside" / "amazon-rufus-9222" / "keep.txt"), "keep");
  fs::remove_all(base);
}

}  // namespace
