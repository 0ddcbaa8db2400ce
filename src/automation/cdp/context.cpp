#include "automation/cdp/context.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "automation/cdp/browser.hpp"
#include "automation/cdp/glob.hpp"
#include "automation/cdp/network.hpp"
#include "automation/cdp/page.hpp"
#include "automation/cdp/storage_state.hpp"

namespace automation::cdp {
namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds kNewPageWait{10000};

// Reads the page's localStorage with its origin; an opaque origin gives null.
constexpr const char* kLocalStorageScript =
    "(() => { const o = location.origin; if (!o || o === 'null') return null;"
    " const s = []; for (let i = 0; i < localStorage.length; i++) { const k = localStorage.key(i);"
    " s.push([k, localStorage.getItem(k)]); } return { origin: o, items: s }; })()";

}  // namespace

std::shared_ptr<CdpBrowser> CdpContext::browser_or_throw() const {
  auto browser = browser_.lock();
  if (!browser) throw TargetClosedError("the browser handle is gone");
  return browser;
}

std::vector<PagePtr> CdpContext::pages() {
  if (auto browser = browser_.lock()) browser->attach_listed_pages(key_);
  return {pages_.begin(), pages_.end()};
}

bool CdpContext::has_on() const {
  auto browser = browser_.lock();
  return !browser || !browser->options().only_own_tabs;
}

PagePtr CdpContext::new_page() {
  auto browser = browser_or_throw();
  browser->throw_if_gone();
  json params = {{"url", "about:blank"}};
  if (!key_.empty()) params["browserContextId"] = key_;
  Router& router = browser->router();
  const std::string target = browser->create_target(params);
  std::shared_ptr<CdpPage> page;
  // The tab is announced (and its "page" event delivered) by auto-attach.
  router.pump_until(
      [&] {
        page = browser->page_for_target(target);
        return page != nullptr || browser->gone();
      },
      Clock::now() + kNewPageWait);
  browser->throw_if_gone();
  if (!page) throw TargetClosedError("the new tab " + target + " was not announced by the browser");
  return page;
}

OrderedJson CdpContext::storage_state(const StorageStateOptions& options) {
  if (options.timeout < std::chrono::milliseconds(0))
    throw std::invalid_argument("storage_state timeout must be 0 (the default limit) or positive");
  auto browser = browser_or_throw();
  browser->throw_if_gone();
  browser->attach_listed_pages(key_);
  Router& router = browser->router();
  json cookie_params = json::object();
  if (!key_.empty()) cookie_params["browserContextId"] = key_;
  // Everything is sent at once; the answers are collected afterwards.
  // Only the fields the state is made of are kept of each cookie: there may be thousands.
  auto cookies = router.send("", "Storage.getCookies", cookie_params, std::nullopt, [](int depth, const std::string& key) {
    return depth != 4 || storage_state_reads_cookie_field(key);
  });
  // A tab that shows a dialog or is stuck in a script must not hold the read:
  // each origin is read from its first tab that can answer, all of them within
  // one short limit, and a tab that misses it is not asked again until it answers.
  auto limit = browser->options().page_work_timeout;
  if (options.timeout > std::chrono::milliseconds(0)) limit = std::min(limit, options.timeout);
  const Clock::time_point give_up = Clock::now() + limit;
  std::vector<std::pair<std::shared_ptr<CdpPage>, CallPtr>> reads;
  std::unordered_set<std::string> origins_seen;
  for (const auto& page : pages_) {
    std::string origin = storage_origin_of(page->url());
    if (origin.empty() || origins_seen.count(origin) || page->busy()) continue;
    origins_seen.insert(origin);
    reads.emplace_back(page, router.send(page->session_id(), "Runtime.evaluate",
                                         {{"expression", kLocalStorageScript}, {"returnByValue", true}},
                                         std::chrono::milliseconds(0)));
  }
  json cookie_answer = router.wait(cookies);
  std::vector<OriginStorage> origins;
  std::unordered_set<std::string> origins_done;
  for (auto& [page, read] : reads) {
    try {
      json answer;
      try {
        answer = router.wait(read, give_up);
      } catch (const TimeoutError&) {
        page->await_answer(read);
        throw;
      }
      const json& value = answer.at("result").at("value");
      if (!value.is_object()) continue;
      OriginStorage storage;
      storage.origin = value.at("origin").get<std::string>();
      if (!origins_done.insert(storage.origin).second) continue;
      for (const auto& item : value.at("items"))
        storage.local_storage.emplace_back(item.at(0).get<std::string>(), item.at(1).get<std::string>());
      origins.push_back(std::move(storage));
    } catch (const std::exception&) {
      // A tab that closed, never answers or forbids storage contributes no origin.
    }
  }
  // Moved, not copied: the list may hold thousands of cookies.
  json cookie_list = json::array();
  if (!cookie_answer.is_object()) throw std::runtime_error("the browser's cookie answer is not an object");
  if (auto it = cookie_answer.find("cookies"); it != cookie_answer.end()) cookie_list = std::move(*it);
  cookie_answer = nullptr;
  return build_storage_state(std::move(cookie_list), origins);
}

void CdpContext::route(const std::string& glob, RouteHandler handler) {
  auto browser = browser_or_throw();
  browser->throw_if_gone();
  glob_to_url_patterns(glob);  // throws std::invalid_argument for a broken glob
  routes_.push_back({glob, std::move(handler)});
  browser->enable_route_glob(key_, glob);
}

void CdpContext::on_page(PageHandler handler) {
  page_handlers_.push_back(std::move(handler));
  // Whoever hears of every new page watches it from its first request.
  if (auto browser = browser_.lock()) browser->watch_new_pages(key_);
}

void CdpContext::add_page(const std::shared_ptr<CdpPage>& page, bool announce) {
  pages_.push_back(page);
  if (!announce) return;
  const std::size_t count = page_handlers_.size();
  for (std::size_t i = 0; i < count && i < page_handlers_.size(); ++i) {
    auto handler = page_handlers_[i];
    try {
      handler(page);
    } catch (...) {
      // Dropped by the event delivery.
    }
  }
}

void CdpContext::remove_page(const CdpPage& page) {
  pages_.erase(std::remove_if(pages_.begin(), pages_.end(), [&](const auto& p) { return p.get() == &page; }), pages_.end());
}

void CdpContext::handle_paused_request(const json& params, const std::string& session_id) {
  auto browser = browser_.lock();
  if (!browser) return;
  std::string request_id = params.value("requestId", std::string());
  std::string url;
  if (auto req = params.find("request"); req != params.end() && req->is_object())
    url = req->value("url", std::string()) + req->value("urlFragment", std::string());
  CdpRoute route(request_id, session_id, browser->router_handle());
  // The route registered last wins, as with later registrations overriding earlier ones.
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (!glob_matches(it->glob, url)) continue;
    auto handler = it->handler;
    try {
      handler(route);
    } catch (...) {
      // A failing handler must not leave the request paused.
    }
    break;
  }
  route.continue_if_unhandled();
}

}  // namespace automation::cdp
