#include "cli/commands.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "automation/endpoint.hpp"
#include "cli/batch.hpp"
#include "cli/countries.hpp"
#include "cli/curl_export.hpp"
#include "cli/failure.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "platform/files.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/attach/messages.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"
#include "vorlane/amazon_rufus/services/capture/navigation_timeout.hpp"
#include "vorlane/amazon_rufus/services/diagnostics/doctor.hpp"
#include "vorlane/amazon_rufus/services/diagnostics/page_trace.hpp"
#include "vorlane/amazon_rufus/services/operation.hpp"

namespace vorlane::cli {
namespace {

namespace services = amazon_rufus::services;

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

// Several products: one JSON line (or one curl command after a "# ASIN"
// line) per product as each is done; 0 when all gave a seed, 4 when some did
// not, and what ends the run early (the browser gone, Ctrl-C) keeps the lines written.
int run_capture_batch(CommandArgs& args, const std::vector<std::string>& given, std::ostream& out,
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
        const std::exception_ptr error = services::capture::translated_navigation_timeout(
            std::get<std::exception_ptr>(outcome), "商品页", args.timeout_seconds, product.page_url);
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

services::diagnostics::DoctorMarketplace doctor_marketplace(const Marketplace& marketplace) {
  return {std::string(marketplace.code), "www." + std::string(marketplace.domain)};
}

}  // namespace

int run_init(CommandArgs& args, std::ostream& err) {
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

int run_storage_state(CommandArgs& args, std::ostream& out, std::ostream& err) {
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

int run_watch(CommandArgs& args, std::ostream& out, std::ostream& err) {
  const auto& marketplace = require_marketplace(args.country);
  const auto asin = require_asin(args.asin);
  const auto endpoint = require_cdp_url(args, args.launch);
  require_writable_output(args);
  const auto market_url = chosen_url(args.marketplace_url, marketplace_url(marketplace), "--marketplace-url");
  const auto page_url = chosen_url(args.page_url, product_page_url(marketplace, asin), "--page-url");
  // The trace goes to standard error, so the result on standard output stays one JSON document.
  services::BrowserAttachService service({.load_client = {}, .env = nullptr, .trace_out = &err});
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
      result = services::capture::translating_navigation_timeout("页面", args.timeout_seconds, page_url, [&] {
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

int run_capture(CommandArgs& args, std::istream& in, std::ostream& out, std::ostream& err) {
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
    record = services::capture::translating_navigation_timeout("商品页", args.timeout_seconds, page_url, [&] {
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

int run_clear_profile(CommandArgs& args, std::ostream& out, std::ostream& err) {
  const auto endpoint = require_cdp_url(args, false);
  services::BrowserAttachService service;
  const auto cleared = service.clear_owned_profile({.cdp_url = endpoint});
  const std::string profile_dir = platform::utf8_from_path(cleared.profile_dir);
  if (!args.quiet)
    err << (cleared.deleted ? "已删除 vorlane Rufus Chrome profile: " : "没有需要删除的 vorlane Rufus Chrome profile: ")
        << profile_dir << "\n";
  nlohmann::ordered_json result = {{"deleted", cleared.deleted}, {"profile_dir", profile_dir}};
  write_result(dump(result), std::nullopt, out);
  return kExitSuccess;
}

// Reads only; the diagnosis is the result, on standard output, and its exit code the command's.
int run_doctor(CommandArgs& args, std::ostream& out) {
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

std::string next_steps(Command command, const CommandArgs& args, const std::exception_ptr& error) {
  if (command != Command::init && command != Command::watch && command != Command::capture &&
      command != Command::storage_state)
    return {};
  // Only after the endpoint was read: no failure before that is a browser's.
  if (!args.endpoint) return {};
  const auto& endpoint = *args.endpoint;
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
                           message.starts_with(services::operation::kConnectFailedPrefix);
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

}  // namespace vorlane::cli
