#include "cli/arguments.hpp"

#include <algorithm>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "cli/failure.hpp"
#include "cli/output.hpp"
#include "platform/environment.hpp"
#include "platform/url.hpp"

namespace vorlane::cli {
namespace {

namespace services = amazon_rufus::services;

// The --output name that means standard output.
constexpr std::string_view kStandardOutput = "-";

}  // namespace

std::optional<std::string> optional_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> output_path(const CommandArgs& args) {
  if (args.output == kStandardOutput) return std::nullopt;
  return optional_text(args.output);
}

void require_writable_output(const CommandArgs& args) {
  if (const auto path = output_path(args)) check_output(*path);
}

const Marketplace& require_marketplace(const std::string& country) {
  const auto* marketplace = find_marketplace(country);
  if (marketplace == nullptr) {
    throw UsageError(unknown_country_message(country));
  }
  return *marketplace;
}

std::string normalized_country(const Marketplace& marketplace) { return std::string(marketplace.code); }

std::string require_asin(const std::string& asin) {
  auto value = normalize_asin(asin);
  if (!value) {
    throw UsageError(invalid_asin_message(asin));
  }
  return *value;
}

automation::CdpEndpoint require_cdp_url(CommandArgs& args, bool launch) {
  const std::string& cdp_url = args.cdp_url;
  const std::string& origin = args.cdp_url_origin;
  // Never echoed with its user information: it may hold a password.
  const std::string shown = platform::without_userinfo(cdp_url);
  const auto invalid = [&] {
    return UsageError("无效的 " + origin + ": " + shown + "；应为 http://主机:端口，例如 " + services::kDefaultCdpUrl);
  };
  // Control characters and spaces, which no web URL holds.
  if (std::any_of(cdp_url.begin(), cdp_url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == ' ';
      })) {
    throw invalid();
  }
  // Read here once; the operations take the endpoint as it is. The DevTools
  // endpoint answers plain HTTP only.
  automation::CdpEndpoint endpoint;
  try {
    endpoint = automation::CdpEndpoint::parse(cdp_url);
  } catch (const automation::CdpPortError&) {
    throw UsageError("无效的 " + origin + " 端口：" + shown + "；端口应为 1 到 65535，省略时为 9222");
  } catch (const std::invalid_argument&) {
    throw invalid();
  }
  // "/json/version" would land inside the query or fragment, which the path keeps as written.
  if (endpoint.path.find_first_of("?#") != std::string::npos) {
    throw UsageError("无效的 --cdp-url: " + shown + "；CDP 地址不能带 ? 查询或 # 片段，应为 http://主机:端口，例如 " +
                     services::kDefaultCdpUrl);
  }
  if (launch && !endpoint.reaches_launched_browser()) {
    throw UsageError(origin + " 的主机 " + endpoint.host +
                     " 上无法启动浏览器：启动的浏览器只在 127.0.0.1 上监听；请改用 http://127.0.0.1:端口，或加 --no-launch 只连接已有的浏览器");
  }
  args.endpoint = endpoint;
  return endpoint;
}

std::string chosen_url(const std::string& given, const std::string& fallback, const char* option) {
  if (given.empty()) return fallback;
  if (!is_web_url(given)) {
    throw UsageError(std::string("无效的 ") + option + ": " + given + "；应为 http:// 或 https:// 开头的网址");
  }
  return given;
}

void apply_cdp_url_setting(CommandArgs& args) {
  if (args.cdp_url_option == nullptr || args.cdp_url_option->count() > 0) return;
  const auto value = platform::get_env(kCdpUrlVariable);
  if (!value || value->empty()) return;
  args.cdp_url = *value;
  args.cdp_url_origin = std::string("环境变量 ") + kCdpUrlVariable;
}

}  // namespace vorlane::cli
