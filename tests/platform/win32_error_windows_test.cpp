// The system's own words for its errors: UTF-8, without the line break that
// FormatMessage ends them with, whatever code page the process runs in.
#include "platform/win32_error.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/error_text.hpp"
#include "platform/win32_files.hpp"

namespace platform {
namespace {

bool ends_in_white_space(const std::string& text) {
  return !text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ');
}

TEST(WindowsErrors, OurCodesAreWordedWithoutTheLineBreakAndCompareAsThePortableOnes) {
  for (const DWORD code : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_NOT_READY}, DWORD{WSAECONNREFUSED}}) {
    const std::error_code ec(static_cast<int>(code), win32::windows_category());
    SCOPED_TRACE(ec.message());
    EXPECT_FALSE(ec.message().empty());
    EXPECT_FALSE(ends_in_white_space(ec.message()));
    EXPECT_EQ(std::system_error(ec, "cannot").what(), "cannot: " + win32::error_message(code));
  }
  EXPECT_EQ(std::error_code(ERROR_ACCESS_DENIED, win32::windows_category()), std::errc::permission_denied);
  EXPECT_EQ(win32::error_code_of(ERROR_NOT_READY).category(), win32::windows_category());
  EXPECT_EQ(win32::error_message(0xDEADBEEF), "Windows error 3735928559");
}

TEST(WindowsErrors, TheRuntimesOwnSystemErrorsAreWordedAgain) {
  const std::system_error plain(ERROR_ACCESS_DENIED, std::system_category(), "cannot open x");
  EXPECT_EQ(error_text(plain), "cannot open x: " + win32::error_message(ERROR_ACCESS_DENIED));
  const std::filesystem::filesystem_error file("cannot remove", std::filesystem::path("a"),
                                               std::error_code(ERROR_SHARING_VIOLATION, std::system_category()));
  const std::string text = error_text(file);
  EXPECT_NE(text.find(win32::error_message(ERROR_SHARING_VIOLATION)), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  // Anything else as it is.
  EXPECT_EQ(error_text(std::runtime_error("as it is\r\n")), "as it is\r\n");
}

}  // namespace
}  // namespace platform
