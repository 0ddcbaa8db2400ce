#include "fake_automation.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace vorlane_test {
namespace {

constexpr double kNow = -std::numeric_limits<double>::infinity();

// 30000 -> "30000", 0.5 -> "0.5": logs read like the numbers a test wrote.
std::string number_text(double value) {
  std::ostringstream out;
  if (std::floor(value) == value && std::abs(value) < 1e15) {
    out << static_cast<long long>(value);
  } else {
    out << value;
  }
  return out.str();
}

[[noreturn]] void absent(const char* what) {
  throw std::logic_error(std::string("fake automation: ") + what + " is absent, yet it was called");
}

}  // namespace

// ---------------------------------------------------------------- FakeHub

void FakeHub::post(Event event) { queue_.push_back({kNow, next_seq_++, std::move(event)}); }

void FakeHub::post_at(double at_seconds, Event event) {
  if (!clock) throw std::logic_error("fake automation: timed events need FakeHub::clock");
  queue_.push_back({at_seconds, next_seq_++, std::move(event)});
}

void FakeHub::post_after(double seconds, Event event) {
  if (!clock) throw std::logic_error("fake automation: timed events need FakeHub::clock");
  post_at(clock->now() + seconds, std::move(event));
}

std::optional<double> FakeHub::next_timed_due() const {
  std::optional<double> best;
  for (const auto& q : queue_) {
    if (q.due == kNow) continue;
    if (!best || q.due < *best) best = q.due;
  }
  return best;
}

void FakeHub::run_callback(const std::function<void()>& callback) {
  try {
    callback();
  } catch (const std::exception& error) {
    dropped_errors.push_back(describe(error));
  } catch (...) {
    dropped_errors.push_back("unknown exception");
  }
}

void FakeHub::deliver_due() {
  for (;;) {
    const double now = clock ? clock->now() : kNow;
    auto best = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->due > now) continue;
      if (best == queue_.end() || it->due < best->due || (it->due == best->due && it->seq < best->seq)) best = it;
    }
    if (best == queue_.end()) return;
    Event event = std::move(best->event);
    queue_.erase(best);  // before running: a nested delivery must not see it again
    run_callback(event);
  }
}

// ---------------------------------------------------------------- FakeRoute

void FakeRoute::abort() {
  if (!abort_available) absent("Route::abort");
  ++abort_calls;
  if (abort_error) std::rethrow_exception(abort_error);
}

// ---------------------------------------------------------------- FakePage

FakePage::FakePage(std::shared_ptr<FakeHub> hub, std::string url) : hub_(std::move(hub)), url_(std::move(url)) {}

void FakePage::throw_if_closed() const {
  if (closed_) throw automation::TargetClosedError("page " + std::to_string(id()));
}

void FakePage::goto_url(const std::string& url, const automation::GotoOptions& options) {
  hub_->log("goto " + url + " timeout=" + number_text(static_cast<double>(options.timeout.count())));
  gotos.push_back({url, options.wait_until, static_cast<double>(options.timeout.count())});
  throw_if_closed();
  hub_->deliver_due();
  throw_if_closed();
  if (goto_error) std::rethrow_exception(goto_error);
  if (goto_script) {
    goto_script(*this, url, options);
  } else {
    url_ = url;
    emit_frame_navigated();
  }
  hub_->deliver_due();
}

void FakePage::bring_to_front() {
  hub_->log("bring_to_front");
  ++bring_to_front_calls;
  throw_if_closed();
  hub_->deliver_due();
  if (bring_to_front_error) std::rethrow_exception(bring_to_front_error);
}

void FakePage::close() {
  if (!close_available) absent("Page::close");
  hub_->log("close page");
  ++close_calls;
  if (closed_) return;  // closing a closed tab is a no-op, as in the real client
  hub_->deliver_due();
  if (close_error) std::rethrow_exception(close_error);
  mark_closed();
  hub_->deliver_due();
}

void FakePage::mark_closed() {
  if (closed_) return;
  closed_ = true;
  for (const auto& handler : std::vector<EventHandler>(close_handlers)) hub_->run_callback(handler);
}

void FakePage::close_externally() { mark_closed(); }

void FakePage::wait_for_timeout(std::chrono::milliseconds duration) { wait_until(duration, [] { return false; }); }

bool FakePage::wait_until(std::chrono::milliseconds duration, const std::function<bool()>& done) {
  const double ms = static_cast<double>(duration.count());
  if (!wait_available) absent("Page::wait_for_timeout");
  hub_->log("wait_for_timeout " + number_text(ms));
  waits.push_back(ms);
  throw_if_closed();
  if (done()) return true;
  hub_->deliver_due();
  if (done()) return true;
  throw_if_closed();
  if (!hub_->clock) return false;
  FakeClock& clock = *hub_->clock;
  const double end = clock.now() + std::max(ms, 0.0) / 1000.0;
  // Step from one timed event to the next, so each sees the time it was due at.
  for (auto due = hub_->next_timed_due(); due && *due <= end; due = hub_->next_timed_due()) {
    if (*due > clock.now()) clock.set(*due);
    hub_->deliver_due();
    if (done()) return true;
    throw_if_closed();
  }
  if (clock.now() < end) clock.set(end);  // a nested wait may have gone further already
  hub_->deliver_due();
  if (done()) return true;
  throw_if_closed();
  return false;
}

Json FakePage::evaluate(const std::string& function_source, const automation::EvaluateOptions& options) {
  if (!evaluate_available) absent("Page::evaluate");
  hub_->log("evaluate");
  evaluated.push_back(function_source);
  evaluate_timeouts.push_back(static_cast<double>(options.timeout.count()));
  throw_if_closed();
  hub_->deliver_due();
  throw_if_closed();
  if (evaluate_error) std::rethrow_exception(evaluate_error);
  if (evaluate_script) return evaluate_script(function_source);
  return evaluate_result;
}

void FakePage::emit_request(FakeRequest& request) {
  for (const auto& handler : std::vector<RequestHandler>(request_handlers)) {
    hub_->run_callback([&] { handler(request); });
  }
}

void FakePage::emit_request(const std::string& url, std::optional<std::string> post_data,
                            std::map<std::string, std::string> headers) {
  FakeRequest request(url, std::move(post_data), std::move(headers));
  emit_request(request);
}

void FakePage::emit_frame_navigated() {
  for (const auto& handler : std::vector<EventHandler>(frame_navigated_handlers)) hub_->run_callback(handler);
}

// ---------------------------------------------------------------- FakeContext

FakeContext::FakeContext(std::shared_ptr<FakeHub> hub) : hub_(std::move(hub)) {}

std::vector<automation::PagePtr> FakeContext::pages() {
  hub_->log("pages");
  std::vector<automation::PagePtr> open;
  for (const auto& page : pages_) {
    if (!page->closed()) open.push_back(page);
  }
  return open;
}

automation::PagePtr FakeContext::new_page() {
  hub_->log("new_page");
  ++new_page_calls;
  if (closed_) throw automation::TargetClosedError("context");
  hub_->deliver_due();
  if (new_page_error) std::rethrow_exception(new_page_error);
  auto page = add_page(new_page_url);
  if (during_new_page) during_new_page(*this, page);
  switch (page_event_timing) {
    case PageEventTiming::kDuringNewPage:
      fire_page_event(page);
      break;
    case PageEventTiming::kAfterNewPage: {
      // Weak: the event may outlive the context when a test holds only the page.
      hub_->post([context = weak_from_this(), tab = std::weak_ptr<FakePage>(page)] {
        auto owner = context.lock();
        auto p = tab.lock();
        if (owner && p) owner->fire_page_event(p);
      });
      break;
    }
    case PageEventTiming::kNever:
      break;
  }
  return page;
}

automation::OrderedJson FakeContext::storage_state(const automation::StorageStateOptions& options) {
  hub_->log("storage_state");
  ++storage_state_calls;
  storage_state_timeouts.push_back(static_cast<double>(options.timeout.count()));
  if (closed_) throw automation::TargetClosedError("context");
  hub_->deliver_due();
  if (closed_) throw automation::TargetClosedError("context");
  if (storage_state_error) std::rethrow_exception(storage_state_error);
  if (storage_state_script) return storage_state_script();
  return storage_state_value;
}

void FakeContext::route(const std::string& glob, RouteHandler handler) {
  if (!route_available) absent("BrowserContext::route");
  hub_->log("route " + glob);
  routes.emplace_back(glob, std::move(handler));
  if (route_error) std::rethrow_exception(route_error);
}

void FakeContext::on_page(PageHandler handler) {
  if (!on_available) absent("BrowserContext::on_page");
  hub_->log("on page");
  page_handlers.push_back(std::move(handler));
}

std::shared_ptr<FakePage> FakeContext::add_page(const std::string& url) {
  auto page = std::make_shared<FakePage>(hub_, url);
  pages_.push_back(page);
  return page;
}

std::shared_ptr<FakePage> FakeContext::open_external_page(const std::string& url) {
  auto page = add_page(url);
  fire_page_event(page);
  return page;
}

void FakeContext::fire_page_event(const std::shared_ptr<FakePage>& page) {
  for (const auto& handler : std::vector<PageHandler>(page_handlers)) hub_->run_callback([&] { handler(page); });
}

int FakeContext::dispatch_route(FakeRoute& route) {
  int matched = 0;
  // A copy: a handler may register further routes.
  const auto current = routes;
  for (const auto& [glob, handler] : current) {
    if (!url_matches_glob(glob, route.request_url)) continue;
    ++matched;
    hub_->run_callback([&] { handler(route); });
  }
  return matched;
}

void FakeContext::close_all() {
  closed_ = true;
  for (const auto& page : std::vector<std::shared_ptr<FakePage>>(pages_)) page->close_externally();
}

// ---------------------------------------------------------------- FakeCdpSession

Json FakeCdpSession::send(const std::string& method, const Json& params) {
  hub_->log("send " + method);
  sent.emplace_back(method, params);
  if (method == "SystemInfo.getProcessInfo" && browser_process_id)
    return Json{{"processInfo", Json::array({Json{{"type", "browser"}, {"id", browser_process_id()}, {"cpuTime", 0}}})}};
  if (send_error) std::rethrow_exception(send_error);
  if (on_sent) on_sent(method);
  return send_result;
}

// ---------------------------------------------------------------- FakeBrowser

namespace {

// The last child process the calling thread started (the kernel lists them in
// the order they were made), or 0 when it has none.
int newest_child_process() {
  std::ifstream in("/proc/thread-self/children");
  int pid = 0;
  for (int next; in >> next;) pid = next;
  return pid;
}

}  // namespace

FakeBrowser::FakeBrowser() : hub_(std::make_shared<FakeHub>()) {}

FakeBrowser::FakeBrowser(FakeClock* clock) : FakeBrowser() { hub_->clock = clock; }

std::vector<automation::BrowserContextPtr> FakeBrowser::contexts() {
  hub_->log("contexts");
  if (contexts_error) std::rethrow_exception(contexts_error);
  if (closed_) throw automation::TargetClosedError("the browser has disconnected");
  return {contexts_.begin(), contexts_.end()};
}

automation::BrowserContextPtr FakeBrowser::new_context() {
  hub_->log("new_context");
  if (closed_) throw automation::TargetClosedError("browser");
  return add_context();
}

std::shared_ptr<automation::CdpSession> FakeBrowser::new_browser_cdp_session() {
  hub_->log("new_browser_cdp_session");
  if (new_cdp_session_error) std::rethrow_exception(new_cdp_session_error);
  if (closed_) throw automation::TargetClosedError("browser");
  auto session = std::make_shared<FakeCdpSession>(hub_);
  session->send_error = send_error;
  session->on_sent = [this](const std::string& method) {
    if (method == "Browser.close" && browser_close_command_works) disconnect();
  };
  session->browser_process_id = [this] { return process_id ? *process_id : newest_child_process(); };
  cdp_sessions.push_back(session);
  return session;
}

void FakeBrowser::close() {
  if (!close_available) absent("Browser::close");
  hub_->log("close browser");
  ++close_calls;
  if (close_error) std::rethrow_exception(close_error);
  disconnect();
}

std::shared_ptr<FakeContext> FakeBrowser::add_context() {
  auto context = std::make_shared<FakeContext>(hub_);
  contexts_.push_back(context);
  return context;
}

void FakeBrowser::disconnect() {
  closed_ = true;
  for (const auto& context : std::vector<std::shared_ptr<FakeContext>>(contexts_)) context->close_all();
}

// ---------------------------------------------------------------- FakeClient

void FakeClient::start() {
  browser->hub().log("start");
  ++starts;
  if (start_error) std::rethrow_exception(start_error);
}

void FakeClient::stop() {
  browser->hub().log("stop");
  ++stops;
  if (stop_error) std::rethrow_exception(stop_error);
}

automation::BrowserPtr FakeClient::connect_over_cdp(const automation::CdpEndpoint& endpoint) {
  const std::string endpoint_url = endpoint.base_url();
  browser->hub().log("connect " + endpoint_url);
  connect_urls.push_back(endpoint_url);
  if (connect_error) std::rethrow_exception(connect_error);
  return browser;
}

namespace {

class ForwardingClient final : public automation::Client {
 public:
  explicit ForwardingClient(std::shared_ptr<FakeClient> fake) : fake_(std::move(fake)) {}
  void start() override { fake_->start(); }
  void stop() override { fake_->stop(); }
  automation::BrowserPtr connect_over_cdp(const automation::CdpEndpoint& endpoint,
                                         const automation::ConnectOptions&) override {
    return fake_->connect_over_cdp(endpoint);
  }

 private:
  std::shared_ptr<FakeClient> fake_;
};

}  // namespace

automation::ClientLoader loader_for(std::shared_ptr<FakeClient> client) {
  return [client]() -> std::unique_ptr<automation::Client> {
    client->browser->hub().log("load");
    ++client->loads;
    return std::make_unique<ForwardingClient>(client);
  };
}

automation::ClientLoader failing_loader(std::string message, std::shared_ptr<int> calls) {
  return [message, calls]() -> std::unique_ptr<automation::Client> {
    if (calls) ++*calls;
    throw std::runtime_error(message);
  };
}

// ---------------------------------------------------------------- helpers

bool url_matches_glob(const std::string& glob, const std::string& url) {
  std::string pattern;
  bool in_group = false;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '*') {
      const bool twice = i + 1 < glob.size() && glob[i + 1] == '*';
      pattern += twice ? ".*" : "[^/]*";
      if (twice) ++i;
    } else if (c == '?') {
      pattern += '.';
    } else if (c == '{') {
      in_group = true;
      pattern += "(?:";
    } else if (c == '}' && in_group) {
      in_group = false;
      pattern += ')';
    } else if (c == ',' && in_group) {
      pattern += '|';
    } else if (std::string("\\^$.|+()[]{}").find(c) != std::string::npos) {
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  return std::regex_match(url, std::regex(pattern));
}

std::string describe(const std::exception& error) {
  std::string text = error.what();
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    text += " <- " + describe(inner);
  } catch (...) {
    text += " <- unknown exception";
  }
  return text;
}

}  // namespace vorlane_test
