#include "cli/definition.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

#include "cli/suggestion.hpp"
#include "platform/text.hpp"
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


std::string command_path(const CLI::App& app) {
  std::string path = app.get_name();
  for (const CLI::App* parent = app.get_parent(); parent != nullptr; parent = parent->get_parent()) {
    path = parent->get_name() + " " + path;
  }
  return path;
}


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


}  // namespace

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

// a command parsed below it, such as `help` itself).
std::string help_of(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, command_path(app), CLI::AppFormatMode::Normal);
}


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

Definition::Definition(const std::string& version) {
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

}  // namespace vorlane::cli
