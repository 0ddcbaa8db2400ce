#include "vorlane/amazon_rufus/services/operation.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/attach/left_running.hpp"

namespace vorlane::amazon_rufus::services::operation {
namespace {

using namespace std::chrono_literals;

constexpr platform::Seconds kStartTabWait = 5s;
constexpr platform::Seconds kStartTabPoll = 100ms;

}  // namespace

const char* const kClientMissingMessage = "缺少 Playwright，请安装 `vorlane[amazon]`";
const char* const kConnectFailedPrefix = "无法连接 Chrome CDP: ";

const automation::CdpEndpoint& required_endpoint(const automation::CdpEndpoint& endpoint) {
  if (endpoint.host.empty()) throw std::invalid_argument("a CDP URL is http://host[:port]");
  return endpoint;
}

int clamp_cdp_wait(int timeout_seconds) { return std::min(std::max(timeout_seconds, 1), 10); }

StartedClient::StartedClient(automation::Client& client) : client_(client) {
  client_.start();
  running_ = true;
}

StartedClient::~StartedClient() {
  if (!running_) return;
  try {
    client_.stop();
  } catch (...) {
    // Already unwinding with the operation's own error; that one wins.
  }
}

void StartedClient::stop() {
  if (!running_) return;
  running_ = false;
  client_.stop();
}

std::unique_ptr<automation::Client> load_client(const automation::ClientLoader& loader) {
  try {
    auto client = loader();
    if (!client) throw std::runtime_error("automation client loader returned nothing");
    return client;
  } catch (...) {
    std::throw_with_nested(domain::ChromeCdpUnavailableError(kClientMissingMessage));
  }
}

automation::BrowserPtr connect(automation::Client& client, const automation::CdpEndpoint& endpoint, bool only_own_tabs,
                               std::optional<automation::VersionAnswer> version) {
  try {
    // The owned profile's DevToolsActivePort names a browser this service launched.
    auto browser = client.connect_over_cdp(endpoint, {.profile_dirs = {attach::owned_profile_dir(endpoint.port)},
                                                      .only_own_tabs = only_own_tabs,
                                                      .version = std::move(version)});
    if (!browser) throw std::runtime_error("connect_over_cdp returned no browser");
    return browser;
  } catch (...) {
    std::throw_with_nested(domain::ChromeCdpUnavailableError(std::string(kConnectFailedPrefix) + endpoint.shown));
  }
}

automation::BrowserContextPtr first_or_new_context(automation::Browser& browser) {
  auto contexts = browser.contexts();
  if (!contexts.empty() && contexts.front()) return contexts.front();
  return browser.new_context();
}

bool is_start_page_url(const std::string& url) {
  if (url.empty()) return true;  // a tab that has not loaded its first page yet
  for (const std::string_view start : {"chrome://newtab", "chrome://new-tab-page", "edge://newtab", "chrome-search://local-ntp"}) {
    if (url.starts_with(start)) return true;
  }
  return url == "about:blank";
}

void Attachment::close_start_tabs(const std::vector<automation::PagePtr>& ours) {
  if (!launched_) return;
  const auto is_ours = [&](const automation::PagePtr& page) {
    return std::any_of(ours.begin(), ours.end(), [&](const auto& mine) { return mine && mine->id() == page->id(); });
  };
  // A browser just launched opens its start tab a moment after its endpoint
  // answers (seconds on a slow machine). A connection that hears of other
  // tabs only when it lists them waits for it rather than leave it behind.
  std::vector<automation::PagePtr> pages = context_->pages();
  for (const platform::Seconds until = clock_.now() + (only_own_tabs_ ? kStartTabWait : platform::Seconds{});
       std::all_of(pages.begin(), pages.end(), [&](const auto& page) { return !page || is_ours(page); }) &&
       clock_.now() < until;
       pages = context_->pages())
    clock_.sleep_for(kStartTabPoll);
  for (const auto& page : pages) {
    if (!page || !page->can_close()) continue;
    if (is_ours(page) || !is_start_page_url(page->url())) continue;
    try {
      page->close();
    } catch (const automation::TargetClosedError&) {
      // Closed meanwhile: what was wanted.
    }
  }
}

std::function<void()> endpoint_ready_reporter(const OnProgress& on_progress) {
  if (!on_progress) return {};
  return [on_progress] { on_progress(Progress::endpoint_ready); };
}

Attachment::Attachment(const AttachmentOptions& options, const automation::ClientLoader& loader, platform::Env& env)
    : clock_(env), rule_(options.launched_browser), only_own_tabs_(options.only_own_tabs) {
  required_endpoint(options.endpoint);
  platform::HttpResponse version;
  launched_ = attach::ensure_cdp_ready(
      {
          .endpoint = options.endpoint,
          .timeout_seconds = clamp_cdp_wait(options.timeout_seconds),
          .chrome_path = options.chrome_path,
          .launch_if_needed = options.launch_if_needed,
          .new_chrome = options.new_chrome,
      },
      env, &version);
  if (options.on_endpoint_ready) options.on_endpoint_ready();
  try {
    client_ = load_client(loader);
    loaded_at_ = clock_.now();
    started_.emplace(*client_);
    // The attach step's answer: one /json/version per attach.
    browser_ = connect(*client_, options.endpoint, options.only_own_tabs,
                       automation::VersionAnswer{.status = version.status, .body = std::move(version.body)});
    if (launched_) attach::confirm_launched_browser(*browser_, options.endpoint, *launched_, clock_);
  } catch (...) {
    // Before the cleanup rule holds, a launched browser stays, and the error says so.
    if (launched_) attach::rethrow_leaving_running(*launched_, options.endpoint);
    throw;
  }
  // Past the connection, the cleanup rule holds; members already made stop
  // the client quietly as the constructor unwinds.
  try {
    context_ = first_or_new_context(*browser_);
  } catch (...) {
    close_if_launched();
    throw;
  }
}

void Attachment::close_if_launched() {
  if (rule_ == LaunchedBrowser::close && launched_) attach::close_launched_browser(*browser_, *launched_, clock_);
}

void Attachment::end() {
  close_if_launched();
  started_->stop();
}

}  // namespace vorlane::amazon_rufus::services::operation
