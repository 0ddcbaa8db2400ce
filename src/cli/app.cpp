#include "cli/app.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "automation/endpoint.hpp"
#include "cli/batch.hpp"
#include "cli/completion.hpp"
#include "cli/countries.hpp"
#include "cli/curl_export.hpp"
#include "cli/failure.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "cli/suggestion.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/interruption.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/attach/left_running.hpp"
#include "vorlane/amazon_rufus/services/attach/messages.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"
#include "vorlane/amazon_rufus/services/diagnostics/doctor.hpp"
#include "vorlane/amazon_rufus/services/frame.hpp"
#include "vorlane/amazon_rufus/services/diagnostics/page_trace.hpp"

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
// A person's usual endpoint, set once; --cdp-url wins over it.
constexpr const char* kCdpUrlVariable = "VORLANE_CDP_URL";
// The --output name that means standard output.
constexpr std::string_view kStandardOutput = "-";

struct CommandArgs {
  std::string country;
  std::string asin;
  std::vector<std::string> asins;  // capture: one or more
  std::string asins_file;          // capture: more of them, one a line ("-": standard input)
  int parallel = 4;                // capture: product tabs at once
  std::string cdp_url = services::kDefaultCdpUrl;
  std::string cdp_url_origin = "--cdp-url";  // where cdp_url came from, for its messages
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
  bool quiet = false;  // results and errors only: no countdown, no hints
  const CLI::Option* cdp_url_option = nullptr;  // to tell a given --cdp-url from its default
};

double now_unix_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// `room`: about the text's size when it is large, so it is not grown (and copied) as it is written.
std::string dump(const nlohmann::ordered_json& value, std::size_t room = 0) {
  std::string text;
  text.reserve(room);
  nlohmann::detail::serializer<nlohmann::ordered_json> writer(nlohmann::detail::output_adapter<char>(text), ' ',
                                                              nlohmann::ordered_json::error_handler_t::replace);
  writer.dump(value, /*pretty_print=*/true, /*ensure_ascii=*/false, /*indent_step=*/2);
  text += '\n';
  return text;
}

std::optional<std::string> optional_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The file the result goes to; none for standard output.
std::optional<std::string> output_path(const CommandArgs& args) {
  if (args.output == kStandardOutput) return std::nullopt;
  return optional_text(args.output);
}

// Checked before the operation, so a long watch is not lost to a typo in the path.
void require_writable_output(const CommandArgs& args) {
  if (const auto path = output_path(args)) check_output(*path);
}

// Writes the result where --output says, and says so unless it went to standard output.
void deliver_result(const std::string& text, const CommandArgs& args, const char* what, std::ostream& out,
                    std::ostream& err) {
  const auto path = output_path(args);
  write_result(text, path, out);
  if (path && !args.quiet) err << what << *path << "\n";
}

// No countdown when quiet, nor beside the page-event trace, whose lines would
// land inside the countdown's line on the same terminal.
std::FILE* countdown_stream(const CommandArgs& args) {
  if (args.quiet || services::diagnostics::debug_pages_enabled()) return nullptr;
  return stderr;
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
automation::CdpEndpoint require_cdp_url(const CommandArgs& args, bool launch) {
  const std::string& cdp_url = args.cdp_url;
  const std::string& origin = args.cdp_url_origin;
  // Never echoed with its user information: it may hold a password.
  const std::string shown = platform::without_userinfo(cdp_url);
  const auto invalid = [&] {
    return UsageError("无效的 " + origin + ": " + shown + "；应为 http://主机:端口，例如 " + services::kDefaultCdpUrl);
  };
  // Read here once; the operations take the endpoint as it is. The DevTools
  // endpoint answers plain HTTP only.
  automation::CdpEndpoint endpoint;
  try {
    endpoint = automation::CdpEndpoint::parse(cdp_url);
  } catch (const std::invalid_argument&) {
    // Which mistake it was, for the message: a web URL of the right scheme has a bad port.
    if (!is_web_url(cdp_url) || platform::split_url(cdp_url).scheme != "http") throw invalid();
    throw UsageError("无效的 " + origin + " 端口：" + shown + "；端口应为 1 到 65535，省略时为 9222");
  }
  // Control characters and spaces, which no web URL holds.
  if (std::any_of(cdp_url.begin(), cdp_url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == ' ';
      })) {
    throw invalid();
  }
  // "/json/version" would land inside the query or fragment.
  if (const auto parts = platform::split_url(cdp_url); parts.has_query || parts.has_fragment) {
    throw UsageError("无效的 --cdp-url: " + shown + "；CDP 地址不能带 ? 查询或 # 片段，应为 http://主机:端口，例如 " +
                     services::kDefaultCdpUrl);
  }
  if (launch && !endpoint.reaches_launched_browser()) {
    throw UsageError(origin + " 的主机 " + endpoint.host +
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

// The first wait of every browser-driving command, clamped as the operations clamp it.
int endpoint_wait_seconds(int timeout_seconds) { return std::clamp(timeout_seconds, 1, 10); }

std::string endpoint_wait_label(const automation::CdpEndpoint& endpoint) {
  return "正在等待浏览器的 CDP 端点 " + endpoint.shown;
}

// Moves the countdown on once a browser answers.
services::OnProgress once_endpoint_ready(Countdown& countdown, std::string label, int seconds) {
  return [&countdown, label = std::move(label), seconds](services::Progress progress) {
    if (progress == services::Progress::endpoint_ready) countdown.update(label, seconds);
  };
}

// " --cdp-url URL" when the endpoint is not the default one, so advice runs against the same browser.
std::string cdp_url_switch(const automation::CdpEndpoint& endpoint) {
  const auto fallback = automation::CdpEndpoint::parse(services::kDefaultCdpUrl);
  const bool is_default = endpoint.host == fallback.host && endpoint.port == fallback.port && endpoint.path.empty();
  return is_default ? std::string() : " --cdp-url " + endpoint.shown;
}

// The watch ran out of time: which stage it had reached, and what to do about it.
std::string watch_stage_message(bool login_seen, int budget_seconds, const std::string& country,
                                const std::string& page_url) {
  if (!login_seen) {
    return "未检测到登录：" + std::to_string(budget_seconds) + " 秒内没有看到 " + country +
           " 站点的登录，商品页没有打开；请在 vorlane 打开的标签页中登录，或加大 --timeout 后重试";
  }
  return "已检测到登录并打开了商品页，但商品页在剩余时间内没有发出 Rufus 请求；请确认该商品页支持 Rufus 后重试：" +
         page_url;
}

int run_init(const CommandArgs& args, std::ostream& err) {
  const auto& marketplace = require_marketplace(args.country);
  const auto endpoint = require_cdp_url(args, args.launch);
  const auto url = chosen_url(args.marketplace_url, marketplace_url(marketplace), "--marketplace-url");
  services::BrowserAttachService service;
  {
    Countdown countdown(endpoint_wait_label(endpoint), endpoint_wait_seconds(args.timeout_seconds),
                        countdown_stream(args));
    service.open_marketplace_for_login(
        {.marketplace_url = url,
         .cdp_url = endpoint,
         .timeout_seconds = args.timeout_seconds,
         .chrome_path = optional_text(args.chrome_path),
         .launch_if_needed = args.launch,
         .on_progress = once_endpoint_ready(countdown, "正在打开 Amazon 登录页", std::max(args.timeout_seconds, 1))});
  }
  if (args.quiet) return kExitSuccess;
  err << "已在浏览器中打开 " << url << "\n"
      << "请在该窗口登录 Amazon，然后运行：vorlane amazon-rufus capture " << normalized_country(marketplace)
      << " <ASIN> --cdp-url " << endpoint.shown << "\n";
  return kExitSuccess;
}

int run_storage_state(const CommandArgs& args, std::ostream& out, std::ostream& err) {
  const auto& marketplace = require_marketplace(args.country);
  const auto endpoint = require_cdp_url(args, args.launch);
  require_writable_output(args);
  const auto url = chosen_url(args.marketplace_url, marketplace_url(marketplace), "--marketplace-url");
  services::BrowserAttachService service;
  nlohmann::ordered_json state;
  {
    Countdown countdown(endpoint_wait_label(endpoint), endpoint_wait_seconds(args.timeout_seconds),
                        countdown_stream(args));
    state = service.capture_storage_state(
        {.marketplace_url = url,
         .cdp_url = endpoint,
         .timeout_seconds = args.timeout_seconds,
         .chrome_path = optional_text(args.chrome_path),
         .launch_if_needed = args.launch,
         .on_progress = once_endpoint_ready(countdown, "正在读取浏览器存储状态", std::max(args.timeout_seconds, 1))});
  }
  deliver_result(dump(state), args, "已写入存储状态：", out, err);
  return kExitSuccess;
}

int run_watch(const CommandArgs& args, std::ostream& out, std::ostream& err) {
  const auto& marketplace = require_marketplace(args.country);
  const auto asin = require_asin(args.asin);
  const auto endpoint = require_cdp_url(args, args.launch);
  require_writable_output(args);
  const auto market_url = chosen_url(args.marketplace_url, marketplace_url(marketplace), "--marketplace-url");
  const auto page_url = chosen_url(args.page_url, product_page_url(marketplace, asin), "--page-url");
  // The trace goes to standard error, so the result on standard output stays one JSON document.
  services::BrowserAttachService service({.load_client = {}, .clock = nullptr, .trace_out = &err});
  services::WatchLoginResult result;
  const int budget_seconds = std::max(args.timeout_seconds, 1);
  bool login_seen = false;
  {
    Countdown countdown(endpoint_wait_label(endpoint), endpoint_wait_seconds(args.timeout_seconds),
                        countdown_stream(args));
    std::chrono::steady_clock::time_point budget_end;
    const auto on_progress = [&](services::Progress progress) {
      switch (progress) {
        case services::Progress::endpoint_ready:
          // The watch budget starts here, after the endpoint wait.
          budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(budget_seconds);
          countdown.update("正在等待你在浏览器中登录 " + normalized_country(marketplace) + " 站点", budget_seconds);
          break;
        case services::Progress::login_detected:
          login_seen = true;
          countdown.update("已检测到登录，正在打开商品页…", -1);
          break;
        case services::Progress::product_page_opened:
          countdown.update("正在等待商品页发出 Rufus 请求",
                           static_cast<int>(std::chrono::ceil<std::chrono::seconds>(
                                                budget_end - std::chrono::steady_clock::now())
                                                .count()));
          break;
      }
    };
    try {
      result = translating_navigation_timeout("页面", args.timeout_seconds, page_url, [&] {
        return service.watch_login_and_capture_seed_request({.asin = asin,
                                                             .country = normalized_country(marketplace),
                                                             .marketplace_url = market_url,
                                                             .page_url = page_url,
                                                             .cdp_url = endpoint,
                                                             .timeout_seconds = args.timeout_seconds,
                                                             .chrome_path = optional_text(args.chrome_path),
                                                             .launch_if_needed = args.launch,
                                                             .close_browser = args.close_browser,
                                                             .on_progress = on_progress});
      });
    } catch (const amazon_rufus::domain::SeedRequestNotCapturedError& e) {
      // The service's own message stays whole, as the cause; the stage reached leads.
      if (!std::string_view(e.what()).starts_with(services::capture::kWatchTimeoutPrefix)) throw;
      std::throw_with_nested(amazon_rufus::domain::SeedRequestNotCapturedError(
          watch_stage_message(login_seen, budget_seconds, normalized_country(marketplace), page_url)));
    }
  }
  const auto text = args.format == "curl"
                        ? platform_curl_command(result.seed_request, result.storage_state, now_unix_seconds())
                        : dump(services::to_json(result));
  deliver_result(text, args, "已写入捕获结果：", out, err);
  return kExitSuccess;
}

// Several products: one JSON line (or one curl command after a "# ASIN"
// line) per product as each is done; 0 when all gave a seed, 4 when some did
// not, and what ends the run early (the browser gone, Ctrl-C) keeps the lines written.
int run_capture_batch(const CommandArgs& args, const std::vector<std::string>& given, std::ostream& out,
                      std::ostream& err) {
  const auto& marketplace = require_marketplace(args.country);
  if (!args.page_url.empty())
    throw UsageError("--page-url 只能用于一个 ASIN；多个 ASIN 各自打开 COUNTRY 和 ASIN 给出的 /dp/ASIN");
  std::vector<services::ProductPage> products;
  for (const auto& text : given) {
    // As the record stores it, so that one product given twice is one product.
    auto asin = require_asin(text);
    std::transform(asin.begin(), asin.end(), asin.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    products.push_back({.asin = asin, .page_url = product_page_url(marketplace, asin)});
  }
  const auto endpoint = require_cdp_url(args, args.launch || args.new_chrome);
  require_writable_output(args);
  const bool want_curl = args.format == "curl";

  LineSink sink(output_path(args), out);
  std::size_t failed = 0;
  nlohmann::ordered_json storage_state = nlohmann::ordered_json::object();
  services::BrowserAttachService service;
  {
    BatchProgress progress(products.size(), countdown_stream(args));
    const auto on_done = [&](std::size_t index, const services::SeedOutcome& outcome) {
      const auto& product = products[index];
      std::string text;
      if (const auto* record = std::get_if<amazon_rufus::domain::SeedRequestRecord>(&outcome)) {
        text = want_curl ? "# " + product.asin + "\n" + platform_curl_command(*record, storage_state, now_unix_seconds())
                         : nlohmann::ordered_json{{"asin", product.asin}, {"seed_request", amazon_rufus::domain::to_json(*record)}}
                                   .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
      } else {
        ++failed;
        std::exception_ptr error = std::get<std::exception_ptr>(outcome);
        try {
          translating_navigation_timeout("商品页", args.timeout_seconds, product.page_url, [&] { std::rethrow_exception(error); });
        } catch (...) {
          error = std::current_exception();
        }
        std::string message = describe_failure(error);
        if (!message.empty() && message.back() == '\n') message.pop_back();
        const int code = exit_code_for(error);
        if (want_curl) {
          std::string commented;
          for (std::size_t at = 0; at <= message.size();) {
            const auto end = std::min(message.find('\n', at), message.size());
            commented += "# " + message.substr(at, end - at) + "\n";
            at = end + 1;
          }
          text = "# " + product.asin + "\n# 未捕获（退出码 " + std::to_string(code) + "）\n" + commented;
        } else {
          text = nlohmann::ordered_json{{"asin", product.asin}, {"error", {{"exit_code", code}, {"message", message}}}}
                     .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        }
      }
      sink.write(text);
      progress.done(std::holds_alternative<amazon_rufus::domain::SeedRequestRecord>(outcome));
    };
    try {
      service.capture_seed_requests({.products = products,
                                     .country = normalized_country(marketplace),
                                     .cdp_url = endpoint,
                                     .timeout_seconds = args.timeout_seconds,
                                     .parallel = args.parallel,
                                     .new_chrome = args.new_chrome,
                                     .keep_chrome_open = args.keep_chrome_open,
                                     .chrome_path = optional_text(args.chrome_path),
                                     .launch_if_needed = args.launch,
                                     .on_done = on_done,
                                     .storage_state = want_curl ? &storage_state : nullptr});
    } catch (const automation::TargetClosedError&) {
      std::throw_with_nested(amazon_rufus::domain::ChromeCdpUnavailableError(
          "浏览器已关闭或断开连接，批量捕获已停止；已完成的商品结果已写出"));
    }
  }
  if (args.output.size() && !args.quiet && output_path(args)) err << "已写入捕获结果：" << *output_path(args) << "\n";
  return failed == 0 ? kExitSuccess : kExitSeedNotCaptured;
}

int run_capture(const CommandArgs& given_args, std::istream& in, std::ostream& out, std::ostream& err) {
  CommandArgs args = given_args;
  std::vector<std::string> asins = args.asins;
  if (!args.asins_file.empty()) {
    const auto listed = read_asin_list(args.asins_file, in);
    asins.insert(asins.end(), listed.begin(), listed.end());
  }
  if (asins.empty()) throw UsageError("缺少必填参数: ASIN（或 --asins-file 给出的 ASIN 列表）");
  if (asins.size() > 1 || !args.asins_file.empty()) return run_capture_batch(args, asins, out, err);
  args.asin = asins.front();
  const auto& marketplace = require_marketplace(args.country);
  const auto asin = require_asin(args.asin);
  const auto endpoint = require_cdp_url(args, args.launch || args.new_chrome);
  require_writable_output(args);
  const auto page_url = chosen_url(args.page_url, product_page_url(marketplace, asin), "--page-url");
  const bool want_curl = args.format == "curl";

  services::BrowserAttachService service;
  // For the curl form: the cookies of the same context, read before any
  // launched browser is closed.
  nlohmann::ordered_json storage_state = nlohmann::ordered_json::object();
  amazon_rufus::domain::SeedRequestRecord record;
  {
    Countdown countdown(endpoint_wait_label(endpoint), endpoint_wait_seconds(args.timeout_seconds),
                        countdown_stream(args));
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
                                           .on_captured = {},
                                           .storage_state = want_curl ? &storage_state : nullptr,
                                           .on_progress = once_endpoint_ready(countdown, "正在捕获 Rufus 请求",
                                                                              std::max(args.timeout_seconds, 1) + 1)});
    });
  }
  // A body is written out nearly as it stands; the rest is small.
  const std::size_t room = record.request_body.size() + record.request_body.size() / 8 +
                           record.request_body_bytes.value_or("").size() * 4 / 3 + 64 * 1024;
  const auto text = want_curl ? platform_curl_command(record, storage_state, now_unix_seconds())
                              : dump(amazon_rufus::domain::to_json(std::move(record)), room);
  deliver_result(text, args, "已写入捕获结果：", out, err);
  return kExitSuccess;
}

int run_clear_profile(const CommandArgs& args, std::ostream& out, std::ostream& err) {
  const auto endpoint = require_cdp_url(args, false);
  const auto profile_dir = services::attach::owned_profile_dir(endpoint.port);
  services::BrowserAttachService service;
  const bool deleted = service.clear_owned_profile({.cdp_url = endpoint});
  if (!args.quiet)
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
  options.endpoint = require_cdp_url(args, false);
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

// Pads the option column by display width, so Chinese labels line up.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    const std::string name = "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
    const std::string description = make_option_desc(opt);
    const std::size_t column = get_column_width();
    std::string out = name;
    if (!description.empty()) {
      const auto width = platform::display_width(name);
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
  args.cdp_url_option = sub.add_option("--cdp-url", args.cdp_url,
                 std::string("浏览器 DevTools (CDP) 端点的 HTTP 地址；省略时取环境变量 ") + kCdpUrlVariable +
                     "，再省略时为 " + services::kDefaultCdpUrl)
      ->type_name("网址");
}

// On every command: results and errors only.
void add_quiet(CLI::App& sub, CommandArgs& args) {
  sub.add_flag("-q,--quiet", args.quiet, "安静模式：不显示倒计时和提示，只输出结果和错误");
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
      sub.add_option("--output", args.output, "把结果写入该文件（权限 0600，原子替换），而不是标准输出；- 表示标准输出"));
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

// The commands a person is shown (the hidden ones are in no help group).
std::vector<const CLI::App*> visible_commands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
}

const CLI::App* find_command(const CLI::App& app, std::string_view name) {
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// "vorlane amazon-rufus capture" for that command.
std::string command_path(const CLI::App& app) {
  std::string path = app.get_name();
  for (const CLI::App* parent = app.get_parent(); parent != nullptr; parent = parent->get_parent()) {
    path = parent->get_name() + " " + path;
  }
  return path;
}

// The command's own help, as its --help shows it (App::help would show that of
// a command parsed below it, such as `help` itself).
std::string help_of(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, command_path(app), CLI::AppFormatMode::Normal);
}

// Names the word `group` has no command for, and the nearest one it has (or
// one a level down: "capture" typed without "amazon-rufus").
UsageError unknown_command(const CLI::App& group, const std::string& word) {
  std::vector<std::string> names, reachable;
  for (const CLI::App* command : visible_commands(group)) {
    names.push_back(command->get_name());
    reachable.push_back(command->get_name());
  }
  std::vector<std::string> nearest = nearest_words(word, reachable);
  if (nearest.empty()) {
    std::vector<std::string> deeper, deeper_paths;
    for (const CLI::App* command : visible_commands(group)) {
      for (const CLI::App* sub : visible_commands(*command)) {
        deeper.push_back(sub->get_name());
        deeper_paths.push_back(command->get_name() + " " + sub->get_name());
      }
    }
    for (const auto& name : nearest_words(word, deeper)) {
      nearest.push_back(deeper_paths[std::find(deeper.begin(), deeper.end(), name) - deeper.begin()]);
    }
  }
  // Typed by a person, maybe pasted: nothing of it may steer the terminal.
  std::string message = "未知子命令 \"" + platform::escape_controls(word) + "\"";
  const auto joined = [](const std::vector<std::string>& words, const char* separator) {
    std::string out;
    for (const auto& each : words) out += (out.empty() ? "" : separator) + each;
    return out;
  };
  if (!nearest.empty()) {
    message += "，是否想输入 " + joined(nearest, " 或 ") + "？";
  } else {
    message += "；可用的子命令：" + joined(names, ", ");
  }
  return UsageError(message);
}

// The command group or command the words of the command line lead to, read
// before the parser, which would take an unknown command for a stray argument.
// Throws UsageError for a word that names no command where one is due.
const CLI::App& command_reached(const CLI::App& app, int argc, const char* const* argv) {
  const CLI::App* reached = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (word.starts_with("-")) continue;  // no option of a command group takes a value
    const CLI::App* command = find_command(*reached, word);
    if (command == nullptr) throw unknown_command(*reached, word);
    reached = command;
    if (command->get_subcommands({}).empty()) break;  // the rest is the command's own
  }
  return *reached;
}

// The help `vorlane help [COMMAND [SUBCOMMAND]]` asks for; a command one level
// down may be named alone.
std::string requested_help(const CLI::App& app, const std::vector<std::string>& words) {
  const CLI::App* target = &app;
  for (const auto& word : words) {
    if (word.empty()) continue;
    const CLI::App* command = find_command(*target, word);
    if (command == nullptr && target == &app) {
      for (const CLI::App* group : visible_commands(app)) {
        if ((command = find_command(*group, word)) != nullptr) break;
      }
    }
    if (command == nullptr) throw unknown_command(*target, word);
    target = command;
  }
  return help_of(*target);
}

// A --cdp-url not given takes the person's setting, when there is one.
void apply_cdp_url_setting(CommandArgs& args) {
  if (args.cdp_url_option == nullptr || args.cdp_url_option->count() > 0) return;
  const auto value = platform::get_env(kCdpUrlVariable);
  if (!value || value->empty()) return;
  args.cdp_url = *value;
  args.cdp_url_origin = std::string("环境变量 ") + kCdpUrlVariable;
}

enum class Command { none, init, watch, capture, storage_state, clear_profile, doctor, help, completion };

// What to run next after a browser-driving command failed, for the same
// marketplace and endpoint; empty when no command of ours would help.
std::string next_steps(Command command, const CommandArgs& args, const std::exception_ptr& error) {
  if (command != Command::init && command != Command::watch && command != Command::capture &&
      command != Command::storage_state)
    return {};
  automation::CdpEndpoint endpoint;
  try {
    endpoint = automation::CdpEndpoint::parse(args.cdp_url);
  } catch (const std::invalid_argument&) {
    return {};
  }
  const auto* marketplace = find_marketplace(args.country);
  const std::string target =
      (marketplace != nullptr ? std::string(marketplace->code) : std::string("COUNTRY")) + cdp_url_switch(endpoint);
  const std::string doctor = "vorlane amazon-rufus doctor " + target;
  const std::string init = "vorlane amazon-rufus init " + target;
  const int code = exit_code_for(error);
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  // Only where nothing answered: the launch failures say what to do themselves.
  const bool no_endpoint = message.starts_with(services::attach::messages::kCdpUnavailablePrefix) ||
                           message.starts_with(services::frame::kConnectFailedPrefix);
  if (code == kExitBrowserUnavailable && no_endpoint) {
    // A command that could launch and did not get a browser gains nothing from init.
    const bool could_launch = args.launch || args.new_chrome;
    return "下一步：运行 " + doctor + " 查看问题所在" +
           (could_launch ? std::string() : "；或运行 " + init + " 启动浏览器并登录，然后重试") + "\n";
  }
  if (code == kExitSeedNotCaptured && command == Command::capture &&
      message.starts_with(services::capture::kNotCapturedPrefix)) {
    return "下一步：运行 " + init + "，在打开的标签页中登录后重试；" + doctor + " 可以检查是否已登录\n";
  }
  return {};
}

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
  std::string help_command, help_subcommand;

  explicit Definition(const std::string& version) {
    localize(app);
    app.set_help_flag("-h,--help", "显示帮助并退出");
    app.set_version_flag("-v,--version", "vorlane " + version, "显示版本并退出");
    // At most one command; none shows the help (see run).
    app.require_subcommand(0, 1);
    app.footer(std::string("示例：\n"
                           "  vorlane amazon-rufus init US\n"
                           "  vorlane amazon-rufus capture US B0ABC12345 --output seed.json\n"
                           "\n"
                           "环境变量：\n"
                           "  ") + kCdpUrlVariable + "            各命令 --cdp-url 的默认值；命令行上的 --cdp-url 优先\n"
               "  " + services::diagnostics::kDebugPagesVariable +
               "  为 1、true、yes 或 on 时，watch 把页面事件逐行写到标准错误\n"
               "  NO_COLOR                   vorlane 不输出彩色文字；设置此变量时也不会输出");

    auto* rufus = add_command(app, "amazon-rufus", "Amazon Rufus：登录、捕获种子请求和存储状态");
    rufus->require_subcommand(0, 1);
    rufus->footer(
        "示例：\n"
        "  vorlane amazon-rufus watch US B0ABC12345 --output seed.json\n"
        "  vorlane amazon-rufus doctor US");

    auto* help = add_command(app, "help", "显示某个命令的帮助");
    auto* help_command_option =
        help->add_option("COMMAND", help_command, "命令，例如 amazon-rufus 或 capture；省略时显示总的帮助");
    auto* help_subcommand_option = help->add_option("SUBCOMMAND", help_subcommand, "它的子命令，例如 capture");
    help->footer(
        "示例：\n"
        "  vorlane help amazon-rufus capture\n"
        "  vorlane help doctor");
    help->callback([this] { chosen = Command::help; });

    auto* init = add_command(*rufus, "init", "在新标签页中打开站点首页，供你手动登录");
    add_country(*init, init_args, completions);
    add_browser_options(*init, init_args, completions, kInitTimeoutSeconds, true,
                        "时间限制（秒）：等待 CDP 端点最多 10 秒，页面加载最多该值");
    init->add_option("--marketplace-url", init_args.marketplace_url, "要打开的站点网址，代替 COUNTRY 给出的首页");
    add_quiet(*init, init_args);
    init->footer(
        "示例：\n"
        "  vorlane amazon-rufus init US\n"
        "  vorlane amazon-rufus init JP --cdp-url http://127.0.0.1:9333");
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
    add_quiet(*watch, watch_args);
    watch->footer(
        "示例：\n"
        "  vorlane amazon-rufus watch US B0ABC12345 --output seed.json\n"
        "  vorlane amazon-rufus watch UK B0ABC12345 --format curl --close-browser --output seed.sh");
    watch->callback([this] { chosen = Command::watch; });

    auto* capture = add_command(*rufus, "capture", "在已登录的浏览器中打开商品页，捕获 Rufus 请求");
    add_country(*capture, capture_args, completions);
    capture->add_option("ASIN", capture_args.asins, "商品 ASIN，可给多个，例如 B0ABC12345 B0DEF67890");
    completions.paths.insert(capture->add_option(
        "--asins-file", capture_args.asins_file, "从该文件读取更多 ASIN，每行一个，# 之后为注释；- 为标准输入"));
    capture->add_option("--parallel", capture_args.parallel, "多个 ASIN 时同时打开的标签页数，1 到 32")
        ->capture_default_str()
        ->type_name("整数")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
              const bool digits = !text.empty() && text.size() <= 2 && text.find_first_not_of("0123456789") == std::string::npos;
              if (digits && std::stoi(text) >= 1 && std::stoi(text) <= 32) return {};
              return "应为 1 到 32 之间的整数，而不是 " + text;
            },
            "1 到 32"));
    add_browser_options(*capture, capture_args, completions, kCaptureTimeoutSeconds, false,
                        "商品页加载时间限制（秒），默认 30；另外等待 CDP 端点最多 10 秒，加载后最多再等 1 秒（看到种子请求即返回）");
    capture->add_option("--page-url", capture_args.page_url, "商品页网址，代替 COUNTRY 和 ASIN 给出的 /dp/ASIN");
    capture->add_flag("--new-chrome", capture_args.new_chrome, "即使已有浏览器应答，也启动一个新的");
    capture->add_flag("--keep-chrome-open", capture_args.keep_chrome_open, "不关闭本次启动的浏览器");
    add_output(*capture, capture_args, completions, true);
    add_quiet(*capture, capture_args);
    capture->footer(
        "示例：\n"
        "  vorlane amazon-rufus capture US B0ABC12345 --output seed.json\n"
        "  vorlane amazon-rufus capture DE B0ABC12345 --new-chrome --format curl --output -");
    capture->callback([this] { chosen = Command::capture; });

    auto* storage = add_command(*rufus, "storage-state", "读取浏览器的存储状态（Cookie 和各来源的存储）");
    add_country(*storage, storage_args, completions);
    add_browser_options(*storage, storage_args, completions, kStorageStateTimeoutSeconds, false,
                        "时间限制（秒）：等待 CDP 端点最多 10 秒，页面加载最多该值");
    storage->add_option("--marketplace-url", storage_args.marketplace_url,
                        "读取前显示的站点网址，代替 COUNTRY 给出的首页");
    add_output(*storage, storage_args, completions, false);
    add_quiet(*storage, storage_args);
    storage->footer(
        "示例：\n"
        "  vorlane amazon-rufus storage-state US --output state.json\n"
        "  vorlane amazon-rufus storage-state JP --cdp-url http://127.0.0.1:9333 --output -");
    storage->callback([this] { chosen = Command::storage_state; });

    auto* clear = add_command(*rufus, "clear-profile", "删除 vorlane 为该 CDP 端口自有的浏览器 profile");
    add_cdp_url(*clear, clear_args);
    add_quiet(*clear, clear_args);
    clear->footer(
        "示例：\n"
        "  vorlane amazon-rufus clear-profile\n"
        "  vorlane amazon-rufus clear-profile --cdp-url http://127.0.0.1:9333");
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
    add_quiet(*doctor, doctor_args);
    doctor->footer(
        "示例：\n"
        "  vorlane amazon-rufus doctor\n"
        "  vorlane amazon-rufus doctor US --format json");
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

    // `help` offers the commands at each of its two places; the first also
    // those one level down, which it finds by themselves.
    std::vector<std::string> first_words, second_words;
    for (const CLI::App* command : visible_commands(app)) {
      first_words.push_back(command->get_name());
      for (const CLI::App* sub : visible_commands(*command)) {
        second_words.push_back(sub->get_name());
        first_words.push_back(sub->get_name());
      }
    }
    completions.words[help_command_option] = first_words;
    completions.words[help_subcommand_option] = second_words;
  }
  Definition(const Definition&) = delete;
  Definition& operator=(const Definition&) = delete;
};

const CommandArgs& chosen_args(const Definition& definition) {
  switch (definition.chosen) {
    case Command::init: return definition.init_args;
    case Command::watch: return definition.watch_args;
    case Command::capture: return definition.capture_args;
    case Command::storage_state: return definition.storage_args;
    case Command::clear_profile: return definition.clear_args;
    default: return definition.doctor_args;
  }
}

}  // namespace

void visit_definition(const std::function<void(const CLI::App&, const ValueCompletions&)>& visit) {
  const Definition definition("0.0.0");
  visit(definition.app, definition.completions);
}

int run(int argc, const char* const* argv, const std::string& version, std::ostream& out, std::ostream& err) {
  Definition definition(version);
  auto& app = definition.app;
  const CLI::App* reached = &app;
  try {
    reached = &command_reached(app, argc, argv);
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
  } catch (const UsageError& e) {
    err << e.what() << "\n使用 --help 查看用法。\n";
    return kExitUsage;
  }

  const auto run_chosen = [&]() -> int {
    for (auto* args : {&definition.init_args, &definition.watch_args, &definition.capture_args,
                       &definition.storage_args, &definition.clear_args, &definition.doctor_args}) {
      apply_cdp_url_setting(*args);
    }
    switch (definition.chosen) {
      case Command::init:
        return run_init(definition.init_args, err);
      case Command::watch:
        return run_watch(definition.watch_args, out, err);
      case Command::capture:
        return run_capture(definition.capture_args, std::cin, out, err);
      case Command::storage_state:
        return run_storage_state(definition.storage_args, out, err);
      case Command::clear_profile:
        return run_clear_profile(definition.clear_args, out, err);
      case Command::doctor:
        return run_doctor(definition.doctor_args, out);
      case Command::help:
        write_result(requested_help(app, {definition.help_command, definition.help_subcommand}), std::nullopt, out);
        return kExitSuccess;
      case Command::completion:
        out << completion_script(app, definition.completions, definition.shell);
        return kExitSuccess;
      case Command::none:
        break;
    }
    // A command group named without a command: its help, as --help shows it.
    write_result(help_of(*reached), std::nullopt, out);
    return kExitSuccess;
  };
  int code = kExitFailure;
  std::exception_ptr error;
  try {
    code = run_chosen();
  } catch (...) {
    error = std::current_exception();
  }
  // A command that came to its end delivered its result (the write of an
  // --output file checks for a signal up to its rename): a signal after that
  // changes nothing. Before it, the interruption wins over whatever error it
  // unwound as (a wait's cause may have been wrapped on the way).
  if (!error) return code;
  const int signal = platform::interruption_signal();
  err << (signal != 0 ? interrupted_message(signal) : describe_failure(error));
  // Part of what went wrong, so said even with --quiet.
  try {
    std::rethrow_exception(error);
  } catch (const services::attach::LeftRunningNotice& left) {
    err << left.text() << "\n";
  } catch (...) {
  }
  if (signal != 0) return kExitSignalBase + signal;
  // A hint like any other: --quiet keeps to the error.
  if (const auto& args = chosen_args(definition); !args.quiet) err << next_steps(definition.chosen, args, error);
  return exit_code_for(error);
}

}  // namespace vorlane::cli
