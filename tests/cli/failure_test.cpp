#include "cli/failure.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "automation/automation.hpp"
#include "platform/http.hpp"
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
  EXPECT_EQ(text, std::string("Chrome CDP 端点不可用: http://127.0.0.1:9222\n") + "  原因：未归类的错误：handshake failed\n" +
                      "  原因：系统调用失败（连接被拒绝，该端口上没有程序在监听）\n");
}

// Every kind of error a person may meet reads as Chinese; the library's
// English stays in the exception. An unknown kind says so and keeps its text.
TEST(DescribeFailure, EachKnownKindOfErrorInChinese) {
  using automation::EndpointError;
  const std::string version = "http://127.0.0.1:9333/json/version";
  const auto http = [&](std::error_code code) {
    return std::make_exception_ptr(platform::HttpRequestError("GET " + version + ": " + code.message(), code, version));
  };
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string words;
  };
  const Case cases[] = {
      {"refused", http(std::make_error_code(std::errc::connection_refused)),
       "请求 " + version + " 失败：连接被拒绝，该端口上没有程序在监听"},
      {"timed out", std::make_exception_ptr(platform::HttpRequestError("GET: timed out", {}, version, true)),
       "请求 " + version + " 超时，没有得到应答"},
      {"not HTTP", std::make_exception_ptr(platform::HttpRequestError("GET: bad version", {}, version)),
       "请求 " + version + " 失败，没有得到有效的 HTTP 应答"},
      {"reset", http(std::make_error_code(std::errc::connection_reset)), "请求 " + version + " 失败：对方中断了连接"},
      {"no address", http(std::make_error_code(std::errc::address_not_available)),
       "请求 " + version + " 失败：地址不可达"},
      {"odd errno", http(std::error_code(EDOM, std::generic_category())),
       "请求 " + version + " 失败：系统错误 " + std::to_string(EDOM)},
      {"unreachable", std::make_exception_ptr(EndpointError(EndpointError::Kind::unreachable, "cannot reach")),
       "DevTools 端点没有应答"},
      {"404", std::make_exception_ptr(EndpointError(EndpointError::Kind::no_version_document, "serves no", 404)),
       "端点没有 /json/version（HTTP 404），也没有 DevToolsActivePort 文件给出该端口的 WebSocket 地址：它可能不是浏览器的远程调试端口"},
      {"403", std::make_exception_ptr(EndpointError(EndpointError::Kind::unexpected_status, "answered", 403)),
       "端点的 /json/version 返回 HTTP 403，它不是 Chrome/Edge 的调试端点"},
      {"no ws", std::make_exception_ptr(EndpointError(EndpointError::Kind::no_websocket_url, "gave no", 200)),
       "端点的 /json/version 没有给出浏览器的 WebSocket 地址，它不像 Chrome/Edge 的调试端点"},
      {"ws timed out", std::make_exception_ptr(EndpointError(EndpointError::Kind::websocket_timed_out, "timed out")),
       "与浏览器建立 WebSocket 连接超时"},
      {"ws failed", std::make_exception_ptr(EndpointError(EndpointError::Kind::websocket_failed, "failed")),
       "与浏览器建立 WebSocket 连接失败"},
      {"closed", std::make_exception_ptr(automation::TargetClosedError("gone")), "页面、上下文或浏览器已关闭"},
      {"load timeout", std::make_exception_ptr(automation::NavigationTimeoutError("Timeout 30000ms exceeded")),
       "页面没有在时限内加载完成"},
      {"command timeout", std::make_exception_ptr(automation::TimeoutError("CDP command got no answer")),
       "浏览器没有按时应答"},
      {"navigation", std::make_exception_ptr(automation::NavigationError("Navigation failed", "https://www.amazon.com/dp/B0X",
                                                                      "net::ERR_CONNECTION_REFUSED")),
       "打开 https://www.amazon.com/dp/B0X 失败（net::ERR_CONNECTION_REFUSED）"},
      {"navigation, no detail", std::make_exception_ptr(automation::NavigationError("Navigation failed")), "页面导航失败"},
      {"body", std::make_exception_ptr(automation::RequestBodyUnavailableError("no body")), "浏览器无法提供该请求的请求体"},
      {"command", std::make_exception_ptr(automation::CommandError("Protocol error", "Page.navigate", -32000)),
       "浏览器拒绝了 CDP 命令 Page.navigate（错误码 -32000）"},
      {"file", std::make_exception_ptr(std::filesystem::filesystem_error(
                   "cannot open", "/home/u/.vorlane", std::make_error_code(std::errc::permission_denied))),
       "文件操作失败：/home/u/.vorlane（权限不足）"},
      {"disk full", std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::no_space_on_device), "write")),
       "系统调用失败（磁盘空间不足）"},
      {"ours, as a system error", std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error), "无法写入")),
       "无法写入（输入输出错误）"},
      {"ours", std::make_exception_ptr(std::runtime_error("本次启动的浏览器进程已退出")), "本次启动的浏览器进程已退出"},
      {"unknown", std::make_exception_ptr(std::logic_error("vector::at")), "未归类的错误：vector::at"},
      {"no text", std::make_exception_ptr(std::runtime_error("")), "未知错误"},
  };
  for (const auto& c : cases) {
    const auto error = capture([&] {
      try {
        std::rethrow_exception(c.error);
      } catch (...) {
        std::throw_with_nested(ChromeCdpUnavailableError("无法连接 Chrome CDP: http://127.0.0.1:9333"));
      }
    });
    EXPECT_EQ(describe_failure(error), "无法连接 Chrome CDP: http://127.0.0.1:9333\n  原因：" + c.words + "\n") << c.name;
  }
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
                                     "  原因：未归类的错误：Protocol error: \\x1b[2J\\x1b]0;owned\\x07\\r\\nfake line\n");
}

}  // namespace
}  // namespace vorlane::cli
