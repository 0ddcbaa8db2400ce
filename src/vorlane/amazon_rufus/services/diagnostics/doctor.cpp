#include "vorlane/amazon_rufus/services/diagnostics/doctor.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "automation/automation.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/attach/preferences.hpp"
#include "vorlane/amazon_rufus/services/diagnostics/error_words.hpp"
#include "vorlane/amazon_rufus/services/login/login.hpp"

namespace vorlane::amazon_rufus::services::diagnostics {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::chrono::milliseconds kEndpointTimeout{2000};
constexpr std::chrono::milliseconds kCommandTimeout{5000};
constexpr const char* kSilentPeer = "端点接受了 WebSocket 连接，但在 5 秒内没有回应 CDP 命令";

// In the person's words, as the command line words its failures.
std::string error_text() { return error_words(std::current_exception()); }

// What the browser at the endpoint showed over a read-only session.
struct Connected {
  bool connected = false;
  std::string connect_error;
  std::optional<int> pid;
  std::string pid_error;
  std::string product;  // Browser.getVersion, for an endpoint without a version document
  std::optional<automation::Json> cookies;
  std::string cookies_error;
};

Connected look_inside(automation::Client& client, const automation::CdpEndpoint& websocket, bool want_product) {
  Connected seen;
  std::unique_ptr<automation::CdpSession> session;
  try {
    session = client.open_read_only_session(websocket, kCommandTimeout);
  } catch (const std::exception&) {
    seen.connect_error = error_text();
    return seen;
  }
  try {
    seen.pid = attach::browser_process_id(*session);
  } catch (const automation::TimeoutError&) {
    // A peer that took the WebSocket and answers nothing is no browser to use,
    // and asking it more would only wait as long again.
    seen.connect_error = kSilentPeer;
    return seen;
  } catch (const std::exception&) {
    seen.pid_error = error_text();
  }
  seen.connected = true;
  if (want_product) {
    try {
      const auto version = session->send("Browser.getVersion");
      if (version.contains("product") && version["product"].is_string())
        seen.product = version["product"].get<std::string>();
    } catch (const std::exception&) {
      // The line then names no version.
    }
  }
  try {
    const auto answer = session->send("Storage.getCookies");
    const auto cookies = answer.find("cookies");
    if (cookies == answer.end() || !cookies->is_array()) throw std::runtime_error("Storage.getCookies gave no cookies");
    seen.cookies = *cookies;
  } catch (const std::exception&) {
    seen.cookies_error = error_text();
  }
  return seen;
}

std::string rule_text(const attach::ChromePathFound& found) {
  switch (found.rule) {
    case attach::ChromePathRule::explicit_path: return "由 --chrome-path 指定";
    case attach::ChromePathRule::search_path: return "在搜索路径中找到 " + found.source;
    case attach::ChromePathRule::install_location: return "在安装位置 " + found.source + " 中找到";
    case attach::ChromePathRule::fallback_name: return "在搜索路径中找到备用名称 " + found.source;
  }
  return {};
}

const char* rule_name(attach::ChromePathRule rule) {
  switch (rule) {
    case attach::ChromePathRule::explicit_path: return "chrome_path";
    case attach::ChromePathRule::search_path: return "search_path";
    case attach::ChromePathRule::install_location: return "install_location";
    case attach::ChromePathRule::fallback_name: return "fallback_name";
  }
  return "";
}

Check check_executable(const DiagnoseOptions& options, int launch_exit) {
  Check check("executable");
  try {
    const auto found = attach::find_chrome_path(options.chrome_path);
    check.message = "将启动的浏览器：" + found.path + "（" + rule_text(found) + "）";
    check.details = {{"path", found.path}, {"rule", rule_name(found.rule)}, {"source", found.source}};
  } catch (const std::exception& e) {
    check.ok = false;
    check.exit_code = launch_exit;
    const bool given = options.chrome_path && !options.chrome_path->empty();
    // The resolver's own not-found text already holds the advice; said once here.
    check.message = given ? std::string(e.what()) : "没有找到 Chrome 或 Edge（已查找搜索路径和常见安装位置）";
    check.advice = given ? "请检查 --chrome-path 给出的路径" : "请安装 Chrome 或 Edge，或用 --chrome-path 指定可执行文件";
    check.details = {{"path", nullptr}, {"rule", nullptr}, {"source", nullptr}};
  }
  return check;
}

std::string init_command(const DiagnoseOptions& options) {
  return "vorlane amazon-rufus init " + (options.marketplace ? options.marketplace->code : std::string("COUNTRY")) +
         " --cdp-url " + options.endpoint.shown;
}

// `can_launch` false: no browser to start, so init would fail too.
Check check_endpoint(const DiagnoseOptions& options, const automation::EndpointLook& look, bool can_launch) {
  using Answer = automation::EndpointLook::Answer;
  const auto& shown = options.endpoint.shown;
  Check check("endpoint");
  check.details = {{"url", shown},
                   {"status", look.status == 0 ? Json(nullptr) : Json(look.status)},
                   {"browser", look.browser.empty() ? Json(nullptr) : Json(look.browser)},
                   {"active_port_file", look.active_port_file.empty() ? Json(nullptr)
                                                                      : Json(platform::utf8_from_path(look.active_port_file))}};
  const std::string port = std::to_string(options.endpoint.port);
  switch (look.answer) {
    case Answer::version:
      check.message = "CDP 端点 " + shown + " 有应答：" +
                      (look.browser.empty() ? std::string("（未给出浏览器版本）") : platform::peer_text(look.browser));
      return check;
    case Answer::active_port:
      check.message = "CDP 端点 " + shown + " 没有 /json/version（HTTP 404），" + platform::utf8_from_path(look.active_port_file) +
                      " 给出了它的 WebSocket 地址（远程调试是在浏览器设置中打开的）";
      return check;
    case Answer::unexplained_404:
      check.message = "CDP 端点 " + shown + " 的 /json/version 返回 HTTP 404，也没有 DevToolsActivePort 文件给出端口 " +
                      port + " 的 WebSocket 地址";
      check.advice = "请确认该端口是浏览器的远程调试端口（--remote-debugging-port=" + port +
                     "）；在浏览器设置中打开远程调试时，DevToolsActivePort 在它的用户数据目录中";
      break;
    case Answer::other:
      check.message = "CDP 端点 " + shown + " 的 /json/version 返回 HTTP " + std::to_string(look.status) +
                      "，它不是 Chrome/Edge 的调试端点";
      check.advice = "请用 --cdp-url 指向浏览器的远程调试端口";
      break;
    case Answer::none:
      check.message = "CDP 端点 " + shown + " 无应答：" +
                      (look.failure ? error_words(look.failure) : platform::peer_text(look.error));
      check.advice = can_launch ? "请运行 " + init_command(options) + " 启动浏览器并登录；或以 --remote-debugging-port=" +
                                      port + " 和单独的 --user-data-dir 启动你自己的浏览器"
                                : "解决上一行的问题后，运行 " + init_command(options) + " 启动浏览器并登录";
      break;
  }
  check.ok = false;
  check.exit_code = kDoctorBrowserUnavailable;
  return check;
}

Check check_browser(const Connected& seen, bool owned) {
  Check check("browser");
  check.details = {{"pid", seen.pid ? Json(*seen.pid) : Json(nullptr)}, {"owned_profile", owned}};
  if (!seen.connected) {
    check.ok = false;
    check.exit_code = kDoctorBrowserUnavailable;
    check.message = "无法连接端点上的浏览器：" + seen.connect_error;
    check.advice = "请确认该端口上是 Chrome/Edge 的远程调试端点，然后重试";
    return check;
  }
  const std::string process = seen.pid ? "（进程 " + std::to_string(*seen.pid) + "）" : std::string();
  if (owned) {
    check.message = "端点上的浏览器" + process + "运行在 vorlane 自有的 profile 上";
  } else if (seen.pid) {
    check.message = "端点上是另一个浏览器" + process + "，不在 vorlane 自有的 profile 上：capture 会使用它和其中的登录";
  } else {
    check.message = "无法确定端点上的浏览器是否运行在 vorlane 自有的 profile 上：" + seen.pid_error;
  }
  return check;
}

enum class ProfileKind { missing, directory, other };

ProfileKind profile_kind(const fs::path& dir) {
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  if (status.type() == fs::file_type::not_found) return ProfileKind::missing;
  if (!ec && status.type() == fs::file_type::directory) return ProfileKind::directory;
  return ProfileKind::other;
}

Check check_profile(const fs::path& dir, ProfileKind kind, int launch_exit) {
  Check check("profile");
  check.details = {{"path", platform::utf8_from_path(dir)}, {"exists", kind != ProfileKind::missing}};
  if (kind == ProfileKind::directory) {
    check.message = "vorlane 自有的 profile: " + platform::utf8_from_path(dir);
  } else if (kind == ProfileKind::missing) {
    check.message = "vorlane 自有的 profile 尚不存在，首次启动浏览器时创建：" + platform::utf8_from_path(dir);
  } else {
    check.ok = false;
    check.exit_code = launch_exit;
    check.message = "vorlane 自有的 profile 的位置上不是可用的目录：" + platform::utf8_from_path(dir);
    check.advice = "请移走该文件；启动浏览器时 vorlane 要在这里建立 profile 目录";
  }
  return check;
}

Check check_profile_in_use(std::optional<int> holder, const Connected& seen, int launch_exit) {
  Check check("profile_in_use");
  check.details = {{"pid", holder ? Json(*holder) : Json(nullptr)}};
  if (!holder) {
    check.message = "没有运行中的浏览器在使用 vorlane 自有的 profile";
  } else if (seen.pid && *seen.pid == *holder) {
    check.message = "vorlane 自有的 profile 正被端点上的浏览器（进程 " + std::to_string(*holder) + "）使用";
  } else {
    const std::string pid = std::to_string(holder.value_or(0));
    check.ok = false;
    check.exit_code = launch_exit;
    check.message = "vorlane 自有的 profile 正被另一个运行中的浏览器（进程 " + pid + "）使用，它不在该端点应答";
    check.advice = "请关闭进程 " + pid +
                   " 的浏览器：它运行时，在该 profile 上新启动的浏览器会转交给它，不会打开调试端口";
  }
  return check;
}

Check check_auto_open(const std::vector<attach::PreferenceFileCheck>& files, bool held, int launch_exit) {
  Check check("devtools_auto_open");
  Json on = Json::array();
  std::string where;
  for (const auto& file : files) {
    if (file.auto_open_on.empty()) continue;
    Json keys = Json::array();
    std::string names;
    for (const auto& key : file.auto_open_on) {
      keys.push_back(key);
      names += (names.empty() ? "" : "、") + platform::peer_text(key);
    }
    on.push_back({{"path", platform::utf8_from_path(file.path)}, {"keys", keys}});
    where += (where.empty() ? "" : "；") + platform::utf8_from_path(file.path) + " 中的 " + names;
  }
  check.details = {{"on", on}};
  if (on.empty()) {
    check.message = "DevTools 自动打开已关闭";
  } else if (!held) {
    check.message = "DevTools 自动打开仍开启（" + where + "），下次启动前 vorlane 会把它关闭";
  } else {
    check.ok = false;
    check.exit_code = launch_exit;
    check.message = "DevTools 自动打开在运行中的浏览器的 profile 里仍开启（" + where + "）";
    check.advice = "请关闭该浏览器，再用 vorlane amazon-rufus init 启动：启动前 vorlane 会把它关闭";
  }
  return check;
}

const char* state_name(attach::PreferenceFileCheck::State state) {
  switch (state) {
    case attach::PreferenceFileCheck::State::valid: return "valid";
    case attach::PreferenceFileCheck::State::unreadable: return "unreadable";
    case attach::PreferenceFileCheck::State::not_utf8: return "not_utf8";
    case attach::PreferenceFileCheck::State::not_json: return "not_json";
  }
  return "";
}

Check check_preferences(const std::vector<attach::PreferenceFileCheck>& files, int launch_exit) {
  Check check("preferences");
  Json listed = Json::array();
  std::string problems;
  for (const auto& file : files) {
    listed.push_back({{"path", platform::utf8_from_path(file.path)}, {"state", state_name(file.state)}});
    std::string problem;
    switch (file.state) {
      case attach::PreferenceFileCheck::State::valid: continue;
      case attach::PreferenceFileCheck::State::unreadable: problem = "无法读取（或超过 16 MB）"; break;
      case attach::PreferenceFileCheck::State::not_utf8: problem = "不是有效的 UTF-8 文本" + file.detail; break;
      case attach::PreferenceFileCheck::State::not_json: problem = "不是有效的 JSON 对象"; break;
    }
    problems += (problems.empty() ? "" : "；") + platform::utf8_from_path(file.path) + " " + problem;
  }
  check.details = {{"files", listed}};
  if (problems.empty()) {
    check.message = files.empty() ? std::string("vorlane 自有的 profile 中还没有偏好文件")
                                  : "偏好文件可读且有效（" + std::to_string(files.size()) + " 个）";
    return check;
  }
  check.ok = false;
  check.exit_code = launch_exit;
  check.message = "偏好文件有问题：" + problems;
  check.advice = "浏览器没有写过这样的文件；请关闭使用该 profile 的浏览器后运行 vorlane amazon-rufus clear-profile "
                 "删除 profile（其中保存的登录也会删除），再重新登录";
  return check;
}

// The login cookies among `cookies` that count for `host`: names and domains only.
Json login_cookies_for(const automation::Json& cookies, const std::string& host) {
  Json found = Json::array();
  const auto text = [](const automation::Json& cookie, const char* key) {
    const auto it = cookie.find(key);
    return it != cookie.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& cookie : cookies) {
    if (!cookie.is_object()) continue;
    const Json one = {{"cookies", Json::array({{{"name", text(cookie, "name")}, {"domain", text(cookie, "domain")}}})}};
    if (!login::storage_state_has_login_cookie(one, host)) continue;
    found.push_back(one["cookies"][0]);
  }
  return found;
}

std::string cookie_list(const Json& found) {
  std::string out;
  for (const auto& cookie : found) {
    out += (out.empty() ? "" : "、") + platform::peer_text(cookie["name"].get<std::string>()) + "（" +
           platform::peer_text(cookie["domain"].get<std::string>()) + "）";
  }
  return out;
}

Check check_login(const DiagnoseOptions& options, const Connected& seen) {
  Check check("login");
  if (!seen.cookies) {
    check.ok = false;
    check.exit_code = kDoctorFailure;
    check.message = "无法读取浏览器的 Cookie: " + seen.cookies_error;
    check.advice = "请确认端点上的浏览器仍在运行，然后重试";
    return check;
  }
  if (options.marketplace) {
    const auto& market = *options.marketplace;
    const Json found = login_cookies_for(*seen.cookies, market.host);
    check.details = {{"country", market.code}, {"host", market.host}, {"cookies", found}};
    if (!found.empty()) {
      check.message = market.code + " 已登录（" + market.host + "）：找到登录 Cookie " + cookie_list(found);
      return check;
    }
    check.ok = false;
    check.exit_code = kDoctorFailure;
    check.message = "浏览器中没有 " + market.code + "（" + market.host + "）的登录 Cookie";
    check.advice = "请运行 " + init_command(options) + "，在打开的标签页中登录后重试";
    return check;
  }
  Json logged_in = Json::array();
  std::string codes;
  for (const auto& market : options.all_marketplaces) {
    if (login_cookies_for(*seen.cookies, market.host).empty()) continue;
    logged_in.push_back(market.code);
    codes += (codes.empty() ? "" : "、") + market.code;
  }
  check.details = {{"country", nullptr}, {"logged_in", logged_in}};
  if (!codes.empty()) {
    check.message = "浏览器中有这些站点的登录 Cookie: " + codes;
    return check;
  }
  check.ok = false;
  check.exit_code = kDoctorFailure;
  check.message = "浏览器中没有任何站点的登录 Cookie";
  check.advice = "请运行 " + init_command(options) + "，在打开的标签页中登录后重试";
  return check;
}

}  // namespace

int Diagnosis::exit_code() const {
  int code = kDoctorOk;
  for (const auto& check : checks) {
    if (check.ok) continue;
    if (check.exit_code == kDoctorBrowserUnavailable) return kDoctorBrowserUnavailable;
    code = kDoctorFailure;
  }
  return code;
}

Diagnosis diagnose(const DiagnoseOptions& options) {
  using Answer = automation::EndpointLook::Answer;
  // The owned profile's DevToolsActivePort first, as the operations look.
  const auto client = (options.load_client ? options.load_client : automation::default_client_loader())();
  automation::ConnectOptions look_options;
  look_options.profile_dirs = {attach::owned_profile_dir(options.endpoint.port)};
  const auto look = client->look_at_endpoint(options.endpoint, kEndpointTimeout, look_options);
  const bool reachable = look.answer == Answer::version || look.answer == Answer::active_port;
  Connected seen;
  if (reachable) seen = look_inside(*client, look.websocket, look.answer == Answer::active_port);
  // Without a browser at the endpoint, what stops a launch leaves none at all.
  const int launch_exit = seen.connected ? kDoctorFailure : kDoctorBrowserUnavailable;

  const fs::path profile_dir = attach::owned_profile_dir(options.endpoint.port);
  const ProfileKind kind = profile_kind(profile_dir);
  std::optional<int> holder;
  if (kind == ProfileKind::directory) holder = attach::profile_lock_holder(profile_dir);
  const bool owned = seen.connected && ((seen.pid && holder && *seen.pid == *holder) ||
                                        look.active_port_file == profile_dir / "DevToolsActivePort");

  Diagnosis diagnosis;
  diagnosis.checks.push_back(check_executable(options, launch_exit));
  auto endpoint = check_endpoint(options, look, diagnosis.checks.back().ok);
  if (!seen.product.empty()) endpoint.message += "：" + platform::peer_text(seen.product);
  diagnosis.checks.push_back(std::move(endpoint));
  if (reachable) diagnosis.checks.push_back(check_browser(seen, owned));
  diagnosis.checks.push_back(check_profile(profile_dir, kind, launch_exit));
  if (kind == ProfileKind::directory) {
    diagnosis.checks.push_back(check_profile_in_use(holder, seen, launch_exit));
    std::vector<attach::PreferenceFileCheck> files;
    for (const auto& file : attach::preference_files(profile_dir)) files.push_back(attach::check_preference_file(file));
    diagnosis.checks.push_back(check_auto_open(files, holder.has_value(), launch_exit));
    diagnosis.checks.push_back(check_preferences(files, launch_exit));
  }
  if (seen.connected) diagnosis.checks.push_back(check_login(options, seen));
  return diagnosis;
}

std::string to_text(const Diagnosis& diagnosis) {
  std::string out;
  for (const auto& check : diagnosis.checks) {
    out += check.ok ? "✓ " : "✗ ";
    out += check.message;
    if (!check.advice.empty()) {
      // "。；" reads as two stops; the advice goes on after the message's own.
      if (out.ends_with("。")) out.resize(out.size() - std::string_view("。").size());
      out += "；" + check.advice;
    }
    out += "\n";
  }
  return out;
}

nlohmann::ordered_json to_json(const Diagnosis& diagnosis) {
  Json checks = Json::array();
  for (const auto& check : diagnosis.checks) {
    checks.push_back({{"check", check.name},
                      {"ok", check.ok},
                      {"message", check.message},
                      {"advice", check.advice},
                      {"details", check.details}});
  }
  return {{"exit_code", diagnosis.exit_code()}, {"checks", checks}};
}

}  // namespace vorlane::amazon_rufus::services::diagnostics
