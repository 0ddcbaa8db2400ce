// The CDP URL as the command line reads it: which mistake each message names,
// and the endpoint it keeps for the rest of the command.

#include "cli/arguments.hpp"

#include <gtest/gtest.h>

#include "cli/failure.hpp"

namespace vorlane::cli {
namespace {

std::string refusal(const std::string& cdp_url, bool launch = false) {
  CommandArgs args;
  args.cdp_url = cdp_url;
  try {
    require_cdp_url(args, launch);
  } catch (const UsageError& e) {
    EXPECT_FALSE(args.endpoint) << cdp_url;
    return e.what();
  }
  return "accepted";
}

TEST(CdpUrlArgument, EachMistakeHasItsOwnMessage) {
  const std::string invalid = "；应为 http://主机:端口，例如 http://127.0.0.1:9222";
  const std::string port = "；端口应为 1 到 65535，省略时为 9222";
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:70000", "无效的 --cdp-url 端口：http://127.0.0.1:70000" + port},
      {"http://127.0.0.1:0", "无效的 --cdp-url 端口：http://127.0.0.1:0" + port},
      {"http://127.0.0.1:92x", "无效的 --cdp-url 端口：http://127.0.0.1:92x" + port},
      // The password never shows, whichever the message.
      {"http://me:secret@127.0.0.1:70000", "无效的 --cdp-url 端口：http://127.0.0.1:70000" + port},
      {"http://me:secret@127.0.0.1 :9222", "无效的 --cdp-url: http://127.0.0.1 :9222" + invalid},
      // A bad port, but not a web URL of the endpoint's scheme first.
      {"https://127.0.0.1:70000", "无效的 --cdp-url: https://127.0.0.1:70000" + invalid},
      {"http://ho st:70000", "无效的 --cdp-url: http://ho st:70000" + invalid},
      {"http://[::1:70000", "无效的 --cdp-url: http://[::1:70000" + invalid},
      {"http://:70000", "无效的 --cdp-url: http://:70000" + invalid},
      {"http://127.0.0.1:9222\n", "无效的 --cdp-url: http://127.0.0.1:9222\n" + invalid},
      {"127.0.0.1:9222", "无效的 --cdp-url: 127.0.0.1:9222" + invalid},
      {"http://127.0.0.1:9222/?", "无效的 --cdp-url: http://127.0.0.1:9222/?；CDP 地址不能带 ? 查询或 # 片段，应为 http://主机:端口，例如 http://127.0.0.1:9222"},
      {"http://127.0.0.1:9222#", "无效的 --cdp-url: http://127.0.0.1:9222#；CDP 地址不能带 ? 查询或 # 片段，应为 http://主机:端口，例如 http://127.0.0.1:9222"},
      {"http://127.0.0.1:9222/base/", "accepted"},
  };
  for (const auto& [url, message] : cases) EXPECT_EQ(refusal(url), message) << url;
  EXPECT_EQ(refusal("http://[::1]:9222", /*launch=*/true),
            "--cdp-url 的主机 ::1 上无法启动浏览器：启动的浏览器只在 127.0.0.1 上监听；请改用 http://127.0.0.1:端口，或加 --no-launch 只连接已有的浏览器");
}

TEST(CdpUrlArgument, TheEndpointReadIsKeptForTheCommand) {
  CommandArgs args;
  args.cdp_url = "http://user:pw@LOCALHOST:9333/base//";
  const auto endpoint = require_cdp_url(args, /*launch=*/true);
  ASSERT_TRUE(args.endpoint);
  EXPECT_EQ(*args.endpoint, endpoint);
  EXPECT_EQ(endpoint.host, "localhost");
  EXPECT_EQ(endpoint.port, 9333);
  EXPECT_EQ(endpoint.path, "/base");
  EXPECT_EQ(endpoint.shown, "http://LOCALHOST:9333/base//");
}

}  // namespace
}  // namespace vorlane::cli
