#pragma once
// An in-memory stand-in for the automation interface (automation/automation.hpp)
// for unit tests: no browser, no sockets, no real time.
//
// Shape of a test:
//
//   auto browser = std::make_shared<FakeBrowser>();
//   auto context = browser->add_context();
//   auto tab = context->add_page("https://www.amazon.com/");   // an already open tab
//   auto client = std::make_shared<FakeClient>(browser);
//   BrowserAttachService service({.load_client = loader_for(client)});
//   ...
//   EXPECT_EQ(browser->calls(), (std::vector<std::string>{"load", "start", "connect http://…", ...}));
//
// Events, as in the real client, arrive only while the code under test sits in a
// blocking call (goto_url, wait_for_timeout, new_page, storage_state, evaluate,
// bring_to_front, close). Tests queue them on the shared FakeHub:
//   hub.post(fn)              delivered during the next blocking call;
//   hub.post_after(s, fn)     delivered once the FakeClock has moved s seconds on;
//                             wait_for_timeout moves the clock and delivers on the way.
// Delivery is re-entrant: a callback may call the fake again, and events keep
// flowing inside that nested call. A callback's exception is caught and recorded
// (hub.dropped_errors), never propagated — the real client's event delivery does the same.
//
// Every operation is appended, in order, to hub.calls (see FakeBrowser::calls()):
//   "load", "start", "stop", "connect <url>", "contexts", "new_context",
//   "new_browser_cdp_session", "send <method>", "close browser", "pages", "new_page",
//   "storage_state", "route <glob>", "on page", "goto <url> timeout=<ms>",
//   "bring_to_front", "close page", "wait_for_timeout <ms>", "evaluate".
//
// Optional operations can be made absent (has_close, can_close, has_route, has_on,
// can_evaluate, can_wait_for_timeout, has_abort toggles); calling one that is absent
// throws std::logic_error, so a test notices code that forgot the capability check.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "fake_clock.hpp"

namespace vorlane_test {

using Json = nlohmann::json;

// Shared by a FakeBrowser and everything made from it: the call log, the event
// queue and the optional fake clock. Outlives the browser when pages are still held.
class FakeHub {
 public:
  using Event = std::function<void()>;

  // Delivered during the next blocking call, in posting order.
  void post(Event event);
  // Delivered by the first blocking call at or after fake time `at_seconds`
  // (wait_for_timeout moves the clock there). Needs `clock`.
  void post_at(double at_seconds, Event event);
  void post_after(double seconds, Event event);

  // Runs every event that is due now, earliest first, re-entrantly.
  void deliver_due();
  // Runs a callback the way event delivery does: exceptions recorded, not thrown.
  void run_callback(const std::function<void()>& callback);

  std::size_t pending() const { return queue_.size(); }
  void log(std::string entry) { calls.push_back(std::move(entry)); }

  std::vector<std::string> calls;
  FakeClock* clock = nullptr;  // optional; required by post_at/post_after
  std::vector<std::string> dropped_errors;  // what callbacks threw

 private:
  struct Queued {
    double due;  // -infinity for "next blocking call"
    std::uint64_t seq;
    Event event;
  };
  std::vector<Queued> queue_;
  std::uint64_t next_seq_ = 0;
  friend class FakePage;
  // Earliest fake time of a timed event, when there is one.
  std::optional<double> next_timed_due() const;
};

class FakeRequest final : public automation::Request {
 public:
  explicit FakeRequest(std::string url, std::optional<std::string> post_data = std::nullopt,
                       std::map<std::string, std::string> headers = {})
      : url_value(std::move(url)), post_data_value(std::move(post_data)), headers_value(std::move(headers)) {}

  std::string url() const override { return url_value; }
  std::optional<std::string> post_data() const override {
    if (post_data_error) std::rethrow_exception(post_data_error);
    return post_data_value;
  }
  std::map<std::string, std::string> headers() const override { return headers_value; }

  std::string url_value;
  std::optional<std::string> post_data_value;
  std::map<std::string, std::string> headers_value;
  std::exception_ptr post_data_error;  // post_data() throws it when set
};

class FakeRoute final : public automation::Route {
 public:
  explicit FakeRoute(std::string request_url = {}) : request_url(std::move(request_url)) {}
  bool has_abort() const override { return abort_available; }
  void abort() override;

  std::string request_url;
  bool abort_available = true;
  std::exception_ptr abort_error;  // abort() throws it (and counts the call) when set
  int abort_calls = 0;
};

struct GotoCall {
  std::string url;
  std::string wait_until;
  double timeout = 0;
};

class FakePage final : public automation::Page {
 public:
  explicit FakePage(std::shared_ptr<FakeHub> hub, std::string url = "about:blank");

  // --- automation::Page ---
  std::string url() const override { return url_; }
  // Records the call, delivers due events, then: goto_error when set, else
  // goto_script when set, else the default (url set, frame-navigated fired).
  void goto_url(const std::string& url, const automation::GotoOptions& options = {}) override;
  void bring_to_front() override;
  bool can_close() const override { return close_available; }
  void close() override;
  // Records ms, delivers events while moving the fake clock (when there is one)
  // ms/1000 s on. Throws TargetClosedError when the page is closed before or
  // during the wait.
  void wait_for_timeout(std::chrono::milliseconds duration) override;
  // Logged as wait_for_timeout; ends at the first event after which `done()`
  // holds, the fake clock left at that event's time.
  bool wait_until(std::chrono::milliseconds duration, const std::function<bool()>& done) override;
  bool can_wait_for_timeout() const override { return wait_available; }
  bool can_evaluate() const override { return evaluate_available; }
  // evaluate_error when set, else evaluate_script(source) when set, else evaluate_result.
  Json evaluate(const std::string& function_source, const automation::EvaluateOptions& options = {}) override;
  void on_request(RequestHandler handler) override { request_handlers.push_back(std::move(handler)); }
  void on_frame_navigated(EventHandler handler) override { frame_navigated_handlers.push_back(std::move(handler)); }
  void on_close(EventHandler handler) override { close_handlers.push_back(std::move(handler)); }

  // --- driving the page from a test ---
  void set_url(std::string url) { url_ = std::move(url); }
  // Calls the request handlers now (wrap in hub().post to deliver inside a blocking call).
  void emit_request(FakeRequest& request);
  void emit_request(const std::string& url, std::optional<std::string> post_data = std::nullopt,
                    std::map<std::string, std::string> headers = {});
  void emit_frame_navigated();
  // The tab went away without the code under test closing it (the person closed
  // it, the browser died): marked closed, close handlers fired. Not logged.
  void close_externally();
  bool closed() const { return closed_; }
  FakeHub& hub() { return *hub_; }

  // --- scripting ---
  std::exception_ptr goto_error;
  std::function<void(FakePage&, const std::string& url, const automation::GotoOptions&)> goto_script;
  std::exception_ptr bring_to_front_error;
  std::exception_ptr close_error;  // close() throws it, page stays open
  Json evaluate_result;            // null by default
  std::function<Json(const std::string& source)> evaluate_script;
  std::exception_ptr evaluate_error;
  bool close_available = true;
  bool evaluate_available = true;
  bool wait_available = true;

  // --- what happened ---
  std::vector<GotoCall> gotos;
  int bring_to_front_calls = 0;
  int close_calls = 0;
  std::vector<double> waits;
  std::vector<std::string> evaluated;  // function sources, in order
  std::vector<double> evaluate_timeouts;  // their timeout options
  std::vector<RequestHandler> request_handlers;
  std::vector<EventHandler> frame_navigated_handlers;
  std::vector<EventHandler> close_handlers;

 private:
  void mark_closed();
  void throw_if_closed() const;

  std::shared_ptr<FakeHub> hub_;
  std::string url_;
  bool closed_ = false;
};

// When the context's "page" event of a tab made by new_page() arrives.
enum class PageEventTiming {
  kDuringNewPage,  // before new_page returns (the default)
  kAfterNewPage,   // queued for the next blocking call
  kNever,
};

// Made through FakeBrowser::add_context (shared ownership: late events hold it weakly).
class FakeContext final : public automation::BrowserContext, public std::enable_shared_from_this<FakeContext> {
 public:
  explicit FakeContext(std::shared_ptr<FakeHub> hub);

  // --- automation::BrowserContext ---
  // The open pages in opening order (closed ones left out).
  std::vector<automation::PagePtr> pages() override;
  automation::PagePtr new_page() override;
  automation::OrderedJson storage_state(const automation::StorageStateOptions& options = {}) override;
  bool has_route() const override { return route_available; }
  void route(const std::string& glob, RouteHandler handler) override;
  bool has_on() const override { return on_available; }
  void on_page(PageHandler handler) override;

  // --- building and driving ---
  // A tab that is already open: no event, nothing logged.
  std::shared_ptr<FakePage> add_page(const std::string& url = "about:blank");
  // A tab opened by someone else (the person, a pop-up): added and "page" fired now.
  std::shared_ptr<FakePage> open_external_page(const std::string& url = "about:blank");
  // Calls every "page" handler with the page now.
  void fire_page_event(const std::shared_ptr<FakePage>& page);
  // Every route handler whose glob matches `url`, in registration order, gets
  // the route; returns how many did.
  int dispatch_route(FakeRoute& route);
  // The context (or its browser) went away: every page closed externally,
  // storage_state and new_page throw TargetClosedError from now on.
  void close_all();
  bool closed() const { return closed_; }
  const std::vector<std::shared_ptr<FakePage>>& all_pages() const { return pages_; }  // closed ones too
  std::shared_ptr<FakePage> page(std::size_t index) const { return pages_.at(index); }
  FakeHub& hub() { return *hub_; }

  // --- scripting ---
  Json storage_state_value = Json{{"cookies", Json::array()}, {"origins", Json::array()}};
  std::function<Json()> storage_state_script;  // replaces storage_state_value when set
  std::exception_ptr storage_state_error;
  std::exception_ptr new_page_error;
  std::exception_ptr route_error;  // route() throws it after recording
  PageEventTiming page_event_timing = PageEventTiming::kDuringNewPage;
  // Runs inside new_page after the tab exists and before its own "page" event,
  // e.g. to deliver another tab's event first.
  std::function<void(FakeContext&, const std::shared_ptr<FakePage>& new_tab)> during_new_page;
  std::string new_page_url = "about:blank";
  bool route_available = true;
  bool on_available = true;

  // --- what happened ---
  int storage_state_calls = 0;
  std::vector<double> storage_state_timeouts;  // their timeout options, in order
  int new_page_calls = 0;
  std::vector<std::pair<std::string, RouteHandler>> routes;
  std::vector<PageHandler> page_handlers;

 private:
  std::shared_ptr<FakeHub> hub_;
  std::vector<std::shared_ptr<FakePage>> pages_;
  bool closed_ = false;
};

class FakeCdpSession final : public automation::CdpSession {
 public:
  explicit FakeCdpSession(std::shared_ptr<FakeHub> hub) : hub_(std::move(hub)) {}
  Json send(const std::string& method) override { return send(method, Json::object()); }
  Json send(const std::string& method, const Json& params) override;

  std::exception_ptr send_error;  // thrown after recording, by every command but SystemInfo.getProcessInfo
  Json send_result = Json::object();
  std::vector<std::pair<std::string, Json>> sent;
  std::function<void(const std::string& method)> on_sent;  // set by FakeBrowser
  std::function<int()> browser_process_id;                 // set by FakeBrowser

 private:
  std::shared_ptr<FakeHub> hub_;
};

class FakeBrowser final : public automation::Browser {
 public:
  FakeBrowser();
  explicit FakeBrowser(FakeClock* clock);

  // --- automation::Browser ---
  std::vector<automation::BrowserContextPtr> contexts() override;
  automation::BrowserContextPtr new_context() override;
  std::shared_ptr<automation::CdpSession> new_browser_cdp_session() override;
  bool has_close() const override { return close_available; }
  void close() override;

  // --- building and driving ---
  std::shared_ptr<FakeContext> add_context();  // nothing logged
  std::shared_ptr<FakeContext> context(std::size_t index) const { return contexts_.at(index); }
  const std::vector<std::shared_ptr<FakeContext>>& all_contexts() const { return contexts_; }
  // The browser went away: every context closed (see FakeContext::close_all).
  void disconnect();
  bool closed() const { return closed_; }
  FakeHub& hub() { return *hub_; }
  const std::shared_ptr<FakeHub>& shared_hub() const { return hub_; }
  const std::vector<std::string>& calls() const { return hub_->calls; }

  // --- scripting ---
  bool close_available = true;
  std::exception_ptr close_error;  // close() throws it, browser stays up
  std::exception_ptr contexts_error;
  std::exception_ptr new_cdp_session_error;
  std::exception_ptr send_error;  // handed to every new CDP session
  // "Browser.close" sent over a CDP session shuts the fake browser down.
  bool browser_close_command_works = true;
  // The browser process SystemInfo.getProcessInfo names. By default the newest
  // child process of the calling thread: the fake stands in for the browser
  // that the call under test launched, if it launched one.
  std::optional<int> process_id;

  // --- what happened ---
  int close_calls = 0;
  std::vector<std::shared_ptr<FakeCdpSession>> cdp_sessions;

 private:
  std::shared_ptr<FakeHub> hub_;
  std::vector<std::shared_ptr<FakeContext>> contexts_;
  bool closed_ = false;
};

class FakeClient {
 public:
  explicit FakeClient(std::shared_ptr<FakeBrowser> browser) : browser(std::move(browser)) {}

  std::shared_ptr<FakeBrowser> browser;
  std::exception_ptr start_error;
  std::exception_ptr connect_error;  // connect_over_cdp throws it after recording the URL
  std::exception_ptr stop_error;

  int loads = 0;
  int starts = 0;
  int stops = 0;
  std::vector<std::string> connect_urls;

  // The automation::Client operations; the loader's clients forward here.
  void start();
  void stop();
  automation::BrowserPtr connect_over_cdp(const automation::CdpEndpoint& endpoint);
};

// Each call makes a client that forwards to `client` (counted in client->loads).
automation::ClientLoader loader_for(std::shared_ptr<FakeClient> client);
// Each call throws std::runtime_error(message); `calls`, when given, counts them.
automation::ClientLoader failing_loader(std::string message = "no automation client",
                                        std::shared_ptr<int> calls = nullptr);

// The glob rule of BrowserContext::route, for the fake's dispatch_route and for tests.
bool url_matches_glob(const std::string& glob, const std::string& url);

// The text of the exception, also for a nested chain: "outer <- inner <- ...".
std::string describe(const std::exception& error);

}  // namespace vorlane_test
