#include "cli/failure.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "vorlane/amazon_rufus/domain/exceptions.hpp"

namespace vorlane::cli {
namespace {

using amazon_rufus::domain::ChromeCdpUnavailableError;
using amazon_rufus::domain::SeedRequestNotCapturedError;

template <typename Thrower>
std::exception_ptr capture(Thrower thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ExitCodes, MapEachKindOfFailure) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    int code;
  };
  const Case cases[] = {
      {"none", nullptr, 0},
      {"usage", std::make_exception_ptr(UsageError("x")), 2},
      {"browser", std::make_exception_ptr(ChromeCdpUnavailableError("x")), 3},
      {"not captured", std::make_exception_ptr(SeedRequestNotCapturedError("x")), 4},
      {"nested browser", capture([] {
         try {
           throw std::runtime_error("refused");
         } catch (...) {
           std::throw_with_nested(ChromeCdpUnavailableError("无法连接 Chrome CDP: http://127.0.0.1:9222"));
         }
       }),
       3},
      {"nested not captured", capture([] {
         try {
           throw std::runtime_error("closed");
         } catch (...) {
           std::throw_with_nested(SeedRequestNotCapturedError("closed"));
         }
       }),
       4},
      {"other", std::make_exception_ptr(std::runtime_error("x")), 1},
      {"invalid argument", std::make_exception_ptr(std::invalid_argument("x")), 1},
      {"not a std::exception", std::make_exception_ptr(42), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_code_for(c.error), c.code) << c.name;
}

TEST(DescribeFailure, PrintsTheMessageThenEveryCauseOnItsOwnLine) {
  const auto error = capture([] {
    try {
      try {
        throw std::system_error(std::make_error_code(std::errc::connection_refused), "connect");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("handshake failed"));
      }
    } catch (...) {
      std::throw_with_nested(ChromeCdpUnavailableError("Chrome CDP 端点不可用: http://127.0.0.1:9222"));
    }
  });
  const auto text = describe_failure(error);
  const auto refused = std::system_error(std::make_error_code(std::errc::connection_refused), "connect");
  EXPECT_EQ(text, std::string("Chrome CDP 端点不可用: http://127.0.0.1:9222\n") + "  原因：handshake failed\n" +
                      "  原因：" + refused.what() + "\n");
}

TEST(DescribeFailure, AnErrorWithoutCauseIsOneLine) {
  const std::string message =
      "未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。";
  EXPECT_EQ(describe_failure(std::make_exception_ptr(ChromeCdpUnavailableError(message))), message + "\n");
  EXPECT_EQ(describe_failure(std::make_exception_ptr(7)), "未知错误\n");
}

// A cause may quote a peer (a browser's error text): printed, it can neither
// move the cursor nor add a line of its own.
TEST(DescribeFailure, PrintsControlCharactersOfAMessageEscaped) {
  const auto error = capture([] {
    try {
      throw std::runtime_error("Protocol error: \x1b[2J\x1b]0;owned\x07\r\nfake line");
    } catch (...) {
      std::throw_with_nested(ChromeCdpUnavailableError("无法连接 Chrome CDP: http://127.0.0.1:9222"));
    }
  });
  EXPECT_EQ(describe_failure(error), "无法连接 Chrome CDP: http://127.0.0.1:9222\n"
                                     "  原因：Protocol error: \\x1b[2J\\x1b]0;owned\\x07\\r\\nfake line\n");
}

}  // namespace
}  // namespace vorlane::cli
