#include "cli/app.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "automation/endpoint.hpp"
#include "cli/completion.hpp"
#include "cli/countries.hpp"
#include "cli/curl_export.hpp"
#include "cli/failure.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "platform/files.hpp"
#include "platform/interruption.hpp"
#include "platform/url.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/diagnostics/doctor.hpp"

namespace vorlane::cli {
namespace {

namespace services = amazon_rufus::services;

// Defaults of the two seed-capture commands, whose operations have none.
constexpr int kWatchTimeoutSeconds = 300;
constexpr int kCaptureTimeoutSeconds = 30;
constexpr int kInitTimeoutSeconds = 30;
constexpr int kStorageStateTimeoutSeconds = 30;
// Longest --timeout accepted: a day is far more than any login takes.
constexpr int kMaxTimeoutSeconds = 86400;

struct CommandArgs {
  std::string country;
  std::string asin;
  std::string cdp_url = services::kDefaultCdpUrl;
  std::string chrome_path;
  std::string marketplace_url;
  std::string page_url;
  std::string output;
  std::string format = "json";
  int timeout_seconds = 30;
  bool launch = false;
  bool new_chrome = false;
  bool keep_chrome_open = false;
  bool close_browser = false;
};

double now_unix_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<std::string> optional_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> output_path(const CommandArgs& args) { return optional_text(args.output); }

// Checked before the operation, so a long watch is not lost to a typo in the path.
void require_writable_output(const CommandArgs& args) {
  if (!args.output.empty()) check_output(args.output);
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

// The endpoint the operation will use; `launch` when a browser may be started
// for it, which then listens on 127.0.0.1 only.
automation::CdpEndpoint require_cdp_url(const std::string& cdp_url, bool launch) {
  // Never echoed with its user information: it may hold a password.
  const std::string shown = platform::without_userinfo(cdp_url);
  const auto invalid = [&] {
    return UsageError("无效的 --cdp-url: " + shown + "；应为 http://主机:端口，例如 " + services::kDefaultCdpUrl);
  };
  // Read here once; the operations take the endpoint as it is. The DevTools
  // endpoint answers plain HTTP only.
  automation::CdpEndpoint endpoint;
  try {
    endpoint = automation::CdpEndpoint::parse(cdp_url);
  } catch (const std::invalid_argument&) {
    // Which mistake it was, for the message: a web URL of the right scheme has a bad port.
    if (!is_web_url(cdp_url) || platform::split_url(cdp_url).scheme != "http") throw invalid();
    throw UsageError("无效的 --cdp-url 端口：" + shown + "；端口应为 1 到 65535，省略时为 9222");
  }
  // Control characters and spaces, which no web URL holds.
  if (std::any_of(cdp_url.begin(), cdp_url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == ' ';
      })) {
    throw invalid();
  }
  if (launch && !endpoint.reaches_launched_browser()) {
    throw UsageError("--cdp-url 的主机 " + endpoint.host +
                     " 上无法启动浏览器：启动的浏览器只在 127.0.0.1 上监听；请改用 http://127.0.0.1:端口，或加 --no-launch 只连接已有的浏览器");
  }
  return endpoint;
}

std::string chosen_url(const std::string& given, const std::string& fallback, const char* option) {
  if (given.empty()) return fallback;
  if (!is_web_url(given)) {
    throw UsageError(std::string("无效的 ") + option + ": " + given + "；应为 http:// 或 https:// 开头的网址");
  }
  return given;
}

// A navigation that ran out of time, with no seed seen: time ran out, exit 4,
// the client's own words kept as the cause.
template <typename Call>
auto translating_navigation_timeout(const char* page_word, int timeout_seconds, const std::string& page_url,
                                    Call&& call) {
  try {
    return call();
  } catch (const automation::NavigationTimeoutError&) {
    std::throw_with_nested(amazon_rufus::domain::SeedRequestNotCapturedError(
        std::string(page_word) + "未在 " + std::to_string(std::max(timeout_seconds, 1)) +
        " 秒内加载完成，未捕获 /rufus/cl/streaming；请检查网络或加大 --timeout 后重试：" + page_url));
  }
}

int run_init(const CommandArgs& args, std::ostream& err) {
  const auto& marketplace = require_marketplace(args.country);
  const auto endpoint = require_cdp_url(args.cdp_url, args.launch);
  const auto url = chosen_url(args.marketplace_url, marketplace_url(marketplace), "--marketplace-url");
  services::BrowserAttachService service;
  {
    Countdown countdown("正在打开 Amazon 登录页", std::max(args.timeout_seconds, 1));
    service.open_marketplace_for_login({.marketplace_url = url,
                                        .cdp_url = endpoint,
                                        .timeout_seconds = args.timeout_seconds,
                                        .chrome_path = optional_text(args.chrome_path),
                                        .launch_if_needed = args.launch});
  }
  err << "已在浏览器中打开 " << url << "\n"
      << "请在该窗口登录 Amazon，然后运行：vorlane amazon-rufus capture " << normalized_country(marketplace)
      << " <ASIN> --cdp-url " << endpoint.shown << "\n";
  return kExitSuccess;
}

int run_storage_state(const CommandArgs& args, std::ostream& out, std::ostream& err) {
  const auto& marketplace = require_marketplace(args.country);
  const auto endpoint = require_cdp_url(args.cdp_url, args.launch);
  require_writable_output(args);
  const auto url = chosen_url(args.marketplace_url, marketplace_url(marketplace), "--marketplace-url");
  services::BrowserAttachService service;
  nlohmann::ordered_json state;
  {
    Countdown countdown("正在读取浏览器存储状态", std::max(args.timeout_seconds, 1));
    state = service.capture_storage_state({.marketplace_url = url,
                                           .cdp_url = endpoint,
                                           .timeout_seconds = args.timeout_seconds,
                                           .chrome_path = optional_text(args.chrome_path),
                                           .launch_if_needed = args.launch});
  }
  write_result(dump(state), output_path(args), out);
  if (args.output.size()) err << "已写入存储状态：" << args.output << "\n";
  return kExitSuccess;
}

int run_watch(const CommandArgs& args, std::ostream& out, std::ostream& err) {
  const auto& marketplace = require_marketplace(args.country);
  const auto asin = require_asin(args.asin);
  const auto endpoint = require_cdp_url(args.cdp_url, args.launch);
  require_writable_output(args);
  const auto market_url = chosen_url(args.marketplace_url, marketplace_url(marketplace), "--marketplace-url");
  const auto page_url = chosen_url(args.page_url, product_page_url(marketplace, asin), "--page-url");
  services::BrowserAttachService service;
  services::WatchLoginResult result;
  {
    Countdown countdown("正在等待登录并捕获 Rufus 请求", std::max(args.timeout_seconds, 1));
    result = translating_navigation_timeout("页面", args.timeout_seconds, page_url, [&] {
      return service.watch_login_and_capture_seed_request({.asin = asin,
                                                           .country = normalized_country(marketplace),
                                                           .marketplace_url = market_url,
                                                           .page_url = page_url,
                                                           .cdp_url = endpoint,
                                                           .timeout_seconds = args.timeout_seconds,
                                                           .chrome_path = optional_text(args.chrome_path),
                                                           .launch_if_needed = args.launch,
                                                           .close_browser = args.close_browser});
    });
  }
  const auto text = args.format == "curl"
                        ? curl_command(result.seed_request, result.storage_state, now_unix_seconds())
                        : dump(services::to_json(result));
  write_result(text, output_path(args), out);
  if (args.output.size()) err << "已写入捕获结果：" << args.output << "\n";
  return kExitSuccess;
}

int run_capture(const CommandArgs& args, std::ostream& out, std::ostream& err) {
  const auto& marketplace = require_marketplace(args.country);
  const auto asin = require_asin(args.asin);
  const auto endpoint = require_cdp_url(args.cdp_url, args.launch || args.new_chrome);
  require_writable_output(args);
  const auto page_url = chosen_url(args.page_url, product_page_url(marketplace, asin), "--page-url");
  const bool want_curl = args.format == "curl";

  services::BrowserAttachService service;
  // For the curl form: the cookies of the same context, read before any
  // launched browser is closed.
  nlohmann::ordered_json storage_state = nlohmann::ordered_json::object();
  amazon_rufus::domain::SeedRequestRecord record;
  {
    Countdown countdown("正在捕获 Rufus 请求", std::max(args.timeout_seconds, 1) + 1);
    record = translating_navigation_timeout("商品页", args.timeout_seconds, page_url, [&] {
      return service.capture_seed_request({.asin = asin,
                                           .country = normalized_country(marketplace),
                                           .page_url = page_url,
                                           .cdp_url = endpoint,
                                           .timeout_seconds = args.timeout_seconds,
                                           .new_chrome = args.new_chrome,
                                           .keep_chrome_open = args.keep_chrome_open,
                                           .chrome_path = optional_text(args.chrome_path),
                                           .launch_if_needed = args.launch,
                                           .storage_state = want_curl ? &storage_state : nullptr});
    });
  }
  const auto text = want_curl ? curl_command(record, storage_state, now_unix_seconds())
                              : dump(amazon_rufus::domain::to_json(record));
  write_result(text, output_path(args), out);
  if (args.output.size()) err << "已写入捕获结果：" << args.output << "\n";
  return kExitSuccess;
}

int run_clear_profile(const CommandArgs& args, std::ostream& out, std::ostream& err) {
  const auto endpoint = require_cdp_url(args.cdp_url, false);
  const auto profile_dir = services::attach::owned_profile_dir(endpoint.port);
  services::BrowserAttachService service;
  const bool deleted = service.clear_owned_profile({.cdp_url = endpoint});
  err << (deleted ? "已删除 vorlane Rufus Chrome profile: " : "没有需要删除的 vorlane Rufus Chrome profile: ")
      << platform::utf8_from_path(profile_dir) << "\n";
  nlohmann::ordered_json result = {{"deleted", deleted}, {"profile_dir", platform::utf8_from_path(profile_dir)}};
  write_result(dump(result), std::nullopt, out);
  return kExitSuccess;
}

services::diagnostics::DoctorMarketplace doctor_marketplace(const Marketplace& marketplace) {
  return {std::string(marketplace.code), "www." + std::string(marketplace.domain)};
}

// Reads only; the diagnosis is the result, on standard output, and its exit code the command's.
int run_doctor(const CommandArgs& args, std::ostream& out) {
  services::diagnostics::DiagnoseOptions options;
  options.endpoint = require_cdp_url(args.cdp_url, false);
  options.chrome_path = optional_text(args.chrome_path);
  if (!args.country.empty()) options.marketplace = doctor_marketplace(require_marketplace(args.country));
  for (const auto& marketplace : all_marketplaces()) {
    const auto entry = doctor_marketplace(marketplace);
    const bool listed = std::any_of(options.all_marketplaces.begin(), options.all_marketplaces.end(),
                                    [&](const auto& known) { return known.host == entry.host; });
    if (!listed) options.all_marketplaces.push_back(entry);
  }
  const auto diagnosis = services::diagnostics::diagnose(options);
  write_result(args.format == "json" ? dump(services::diagnostics::to_json(diagnosis))
                                     : services::diagnostics::to_text(diagnosis),
               std::nullopt, out);
  return diagnosis.exit_code();
}

// Terminal columns of UTF-8 text: East Asian wide characters take two.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                      (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                      (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                      (code >= 0xFFE0 && code <= 0xFFE6) || code >= 0x20000;
    width += wide ? 2 : 1;
    i += length;
  }
  return width;
}

// Pads the option column by display width, so Chinese labels line up.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    const std::string name = "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
    const std::string description = make_option_desc(opt);
    const std::size_t column = get_column_width();
    std::string out = name;
    if (!description.empty()) {
      const auto width = display_width(name);
      out += width >= column ? "\n" + std::string(column, ' ') : std::string(column - width, ' ');
      for (char c : description) {
        out += c;
        if (c == '\n') out += std::string(column, ' ');
      }
    }
    return out + "\n";
  }
};

void localize(CLI::App& app) {
  app.formatter(std::make_shared<HelpFormatter>());
  auto formatter = app.get_formatter();
  formatter->label("Usage", "用法");
  formatter->label("OPTIONS", "选项");
  formatter->label("SUBCOMMAND", "子命令");
  formatter->label("SUBCOMMANDS", "子命令");
  formatter->label("Positionals", "位置参数");
  formatter->label("REQUIRED", "必填");
  formatter->label("TEXT", "文本");
  formatter->label("INT", "整数");
  formatter->label("Env", "环境变量");
  formatter->label("Needs", "需要");
  formatter->label("Excludes", "排斥");
  app.option_defaults()->group("选项");
}

CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& description) {
  auto* sub = parent.add_subcommand(name, description);
  sub->group("子命令");
  if (auto* help = sub->get_help_ptr()) help->group("选项");
  return sub;
}

void add_cdp_url(CLI::App& sub, CommandArgs& args) {
  sub.add_option("--cdp-url", args.cdp_url, "浏览器 DevTools (CDP) 端点的 HTTP 地址")
      ->capture_default_str();
}

void add_browser_options(CLI::App& sub, CommandArgs& args, ValueCompletions& completions, int timeout_default,
                         bool launch_default, const std::string& timeout_help) {
  args.timeout_seconds = timeout_default;
  args.launch = launch_default;
  add_cdp_url(sub, args);
  completions.paths.insert(
      sub.add_option("--chrome-path", args.chrome_path, "需要启动浏览器时使用的 Chrome/Edge 可执行文件"));
  // The type and range in the help in the user's language, not the parser's English.
  sub.add_option("--timeout", args.timeout_seconds, timeout_help)
      ->capture_default_str()
      ->type_name("整数")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            const bool digits = !text.empty() && text.size() <= 5 &&
                                text.find_first_not_of("0123456789") == std::string::npos;
            if (digits && std::stoi(text) <= kMaxTimeoutSeconds) return {};
            return "应为 0 到 " + std::to_string(kMaxTimeoutSeconds) + " 之间的整数秒数，而不是 " + text;
          },
          "0 到 " + std::to_string(kMaxTimeoutSeconds)));
  const std::string which = launch_default ? "（默认）" : "";
  const std::string which_not = launch_default ? "" : "（默认）";
  sub.add_flag_callback(
      "--launch", [&args] { args.launch = true; },
      "没有浏览器应答时，在 vorlane 自有的 profile 上启动一个" + which);
  sub.add_flag_callback(
      "--no-launch", [&args] { args.launch = false; }, "不启动浏览器，只等待已有的 CDP 端点" + which_not);
}

std::vector<std::string> country_codes() {
  std::vector<std::string> codes;
  for (const auto& marketplace : all_marketplaces()) codes.emplace_back(marketplace.code);
  return codes;
}

void add_country(CLI::App& sub, CommandArgs& args, ValueCompletions& completions) {
  auto* country = sub.add_option("COUNTRY", args.country, "国家/站点代码，不区分大小写：" + known_country_codes());
  country->required();
  completions.words[country] = country_codes();
}

void add_asin(CLI::App& sub, CommandArgs& args) {
  sub.add_option("ASIN", args.asin, "商品 ASIN，例如 B0ABC12345")->required();
}

// --format, one of two `formats`, the first the default.
void add_format(CLI::App& sub, CommandArgs& args, ValueCompletions& completions, std::vector<std::string> formats,
                const std::string& help) {
  args.format = formats[0];
  const std::string either = formats[0] + " 或 " + formats[1];
  auto* format = sub.add_option("--format", args.format, help)
                     ->capture_default_str()
                     ->type_name("文本")
                     ->check(CLI::Validator(
                         [formats, either](std::string& text) -> std::string {
                           if (std::find(formats.begin(), formats.end(), text) != formats.end()) return {};
                           return "应为 " + either + "，而不是 " + text;
                         },
                         either));
  completions.words[format] = std::move(formats);
}

void add_output(CLI::App& sub, CommandArgs& args, ValueCompletions& completions, bool with_curl) {
  completions.paths.insert(
      sub.add_option("--output", args.output, "把结果写入该文件（权限 0600，原子替换），而不是标准输出"));
  if (with_curl) {
    add_format(sub, args, completions, {"json", "curl"},
               "输出格式：json，或 curl（可直接运行的 curl 命令，带上适用的 Cookie）");
  }
}

// The parser's own sentences for the common mistakes, in the messages' language;
// anything else keeps the parser's wording after the prefix.
std::string usage_detail(const std::string& what) {
  if (what == "A subcommand is required") return "子命令";
  constexpr std::string_view kRequired = " is required";
  if (what.size() > kRequired.size() && what.ends_with(kRequired) && what.find(' ') == what.size() - kRequired.size())
    return what.substr(0, what.size() - kRequired.size());
  for (const std::string_view prefix :
       {"The following argument was not expected: ", "The following arguments were not expected: "}) {
    if (what.starts_with(prefix)) return what.substr(prefix.size());
  }
  return what;
}

std::string usage_message(const CLI::ParseError& e) {
  std::string prefix = "命令行参数错误：";
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    prefix = "缺少必填参数：";
  } else if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    prefix = "无法识别的参数：";
  } else if (dynamic_cast<const CLI::ValidationError*>(&e) != nullptr ||
             dynamic_cast<const CLI::ConversionError*>(&e) != nullptr ||
             dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    prefix = "参数值无效：";
  }
  return prefix + usage_detail(e.what()) + "\n使用 --help 查看用法。\n";
}

enum class Command { none, init, watch, capture, storage_state, clear_profile, doctor, completion };

// The command line's definition, bound to the values its options parse into.
struct Definition {
  CLI::App app{"vorlane：从已登录 Amazon 的 Chrome/Edge 中取得存储状态和首个 Rufus 流式请求。", "vorlane"};
  ValueCompletions completions;
  Command chosen = Command::none;
  CommandArgs init_args;
  CommandArgs watch_args;
  CommandArgs capture_args;
  CommandArgs storage_args;
  CommandArgs clear_args;
  CommandArgs doctor_args;
  std::string shell;

  explicit Definition(const std::string& version) {
    localize(app);
    app.set_help_flag("-h,--help", "显示帮助并退出");
    app.set_version_flag("--version", "vorlane " + version, "显示版本并退出");
    app.require_subcommand(1);

    auto* rufus = add_command(app, "amazon-rufus", "Amazon Rufus：登录、捕获种子请求和存储状态");
    rufus->require_subcommand(1);

    auto* init = add_command(*rufus, "init", "在新标签页中打开站点首页，供你手动登录");
    add_country(*init, init_args, completions);
    add_browser_options(*init, init_args, completions, kInitTimeoutSeconds, true,
                        "时间限制（秒）：等待 CDP 端点最多 10 秒，页面加载最多该值");
    init->add_option("--marketplace-url", init_args.marketplace_url, "要打开的站点网址，代替 COUNTRY 给出的首页");
    init->callback([this] { chosen = Command::init; });

    auto* watch = add_command(*rufus, "watch", "打开登录页，等你登录后打开商品页，捕获 Rufus 请求和存储状态");
    add_country(*watch, watch_args, completions);
    add_asin(*watch, watch_args);
    add_browser_options(*watch, watch_args, completions, kWatchTimeoutSeconds, true,
                        "等待登录和捕获的总时间（秒），默认 300；另外等待 CDP 端点最多 10 秒");
    watch->add_option("--marketplace-url", watch_args.marketplace_url, "登录页网址，代替 COUNTRY 给出的首页");
    watch->add_option("--page-url", watch_args.page_url, "商品页网址，代替 COUNTRY 和 ASIN 给出的 /dp/ASIN");
    watch->add_flag("--close-browser", watch_args.close_browser, "结束时关闭本次启动的浏览器");
    add_output(*watch, watch_args, completions, true);
    watch->callback([this] { chosen = Command::watch; });

    auto* capture = add_command(*rufus, "capture", "在已登录的浏览器中打开商品页，捕获 Rufus 请求");
    add_country(*capture, capture_args, completions);
    add_asin(*capture, capture_args);
    add_browser_options(*capture, capture_args, completions, kCaptureTimeoutSeconds, false,
                        "商品页加载时间限制（秒），默认 30；另外等待 CDP 端点最多 10 秒，加载后最多再等 1 秒（看到种子请求即返回）");
    capture->add_option("--page-url", capture_args.page_url, "商品页网址，代替 COUNTRY 和 ASIN 给出的 /dp/ASIN");
    capture->add_flag("--new-chrome", capture_args.new_chrome, "即使已有浏览器应答，也启动一个新的");
    capture->add_flag("--keep-chrome-open", capture_args.keep_chrome_open, "不关闭本次启动的浏览器");
    add_output(*capture, capture_args, completions, true);
    capture->callback([this] { chosen = Command::capture; });

    auto* storage = add_command(*rufus, "storage-state", "读取浏览器的存储状态（Cookie 和各来源的存储）");
    add_country(*storage, storage_args, completions);
    add_browser_options(*storage, storage_args, completions, kStorageStateTimeoutSeconds, false,
                        "时间限制（秒）：等待 CDP 端点最多 10 秒，页面加载最多该值");
    storage->add_option("--marketplace-url", storage_args.marketplace_url,
                        "读取前显示的站点网址，代替 COUNTRY 给出的首页");
    add_output(*storage, storage_args, completions, false);
    storage->callback([this] { chosen = Command::storage_state; });

    auto* clear = add_command(*rufus, "clear-profile", "删除 vorlane 为该 CDP 端口自有的浏览器 profile");
    add_cdp_url(*clear, clear_args);
    clear->callback([this] { chosen = Command::clear_profile; });

    auto* doctor = add_command(*rufus, "doctor", "检查捕获会遇到什么问题（只读，不启动浏览器，不打开标签页，不改动文件）");
    completions.words[doctor->add_option(
        "COUNTRY", doctor_args.country,
        "要检查登录的国家/站点代码，不区分大小写；省略时列出所有已登录的站点：" + known_country_codes())] =
        country_codes();
    add_cdp_url(*doctor, doctor_args);
    completions.paths.insert(
        doctor->add_option("--chrome-path", doctor_args.chrome_path, "需要启动浏览器时使用的 Chrome/Edge 可执行文件"));
    add_format(*doctor, doctor_args, completions, {"text", "json"}, "输出格式：text（每项检查一行），或 json");
    doctor->callback([this] { chosen = Command::doctor; });

    // Hidden (no help group): the build writes the installed completion files with it.
    auto* completion = app.add_subcommand("completion", "写出 shell 补全脚本");
    completion->group("");
    completion->add_option("SHELL", shell, "bash 或 zsh")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
              for (const auto shell : kCompletionShells) {
                if (text == shell) return {};
              }
              return "应为 bash 或 zsh，而不是 " + text;
            },
            ""));
    completion->callback([this] { chosen = Command::completion; });
  }
  Definition(const Definition&) = delete;
  Definition& operator=(const Definition&) = delete;
};

}  // namespace

void visit_definition(const std::function<void(const CLI::App&, const ValueCompletions&)>& visit) {
  const Definition definition("0.0.0");
  visit(definition.app, definition.completions);
}

int run(int argc, const char* const* argv, const std::string& version, std::ostream& out, std::ostream& err) {
  Definition definition(version);
  auto& app = definition.app;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    err << usage_message(e);
    return kExitUsage;
  }

  const auto run_chosen = [&]() -> int {
    switch (definition.chosen) {
      case Command::init:
        return run_init(definition.init_args, err);
      case Command::watch:
        return run_watch(definition.watch_args, out, err);
      case Command::capture:
        return run_capture(definition.capture_args, out, err);
      case Command::storage_state:
        return run_storage_state(definition.storage_args, out, err);
      case Command::clear_profile:
        return run_clear_profile(definition.clear_args, out, err);
      case Command::doctor:
        return run_doctor(definition.doctor_args, out);
      case Command::completion:
        out << completion_script(app, definition.completions, definition.shell);
        return kExitSuccess;
      case Command::none:
        break;
    }
    err << app.help();
    return kExitUsage;
  };
  int code = kExitFailure;
  std::exception_ptr error;
  try {
    code = run_chosen();
  } catch (...) {
    error = std::current_exception();
  }
  // An interruption wins over whatever error it unwound as (a wait's cause may
  // have been wrapped on the way), and over a result that came just before it.
  if (const int signal = platform::interruption_signal()) {
    err << interrupted_message(signal);
    return kExitSignalBase + signal;
  }
  if (!error) return code;
  err << describe_failure(error);
  return exit_code_for(error);
}

}  // namespace vorlane::cli
