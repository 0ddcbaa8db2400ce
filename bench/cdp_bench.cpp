// Speed and memory of the CDP client against headless Chromium on this machine.
// Prints one line per figure: "figure <name> <value> <unit>".
//
//   cdp_bench [--chromium PATH] [--runs N] [--only connect|start|seed|many|storage]
//
// VORLANE_BENCH_VERBOSE=1 prints each 2,000-request load's CPU to stderr;
// VORLANE_BENCH_DUMP=FILE writes the messages of the recorded load, one per line.
//
// The browser is started through tests/support/chromium-test-wrapper on a free
// port (PATH, else $VORLANE_TEST_CHROMIUM, else /usr/bin/chromium). The
// imitation marketplace runs in a child process, so the CPU this process uses
// is the client's own.

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/cdp/browser.hpp"
#include "automation/cdp/client.hpp"
#include "automation/cdp/discovery.hpp"
#include "automation/cdp/page.hpp"
#include "bare_client.hpp"
#include "support/cdp_test_access.hpp"
#include "support/marketplace_server.hpp"
#include "support/test_browser.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using automation::cdp::CdpBrowser;
using automation::cdp::CdpClient;
using automation::cdp::CdpPage;
using automation::cdp::ClientOptions;

void figure(const std::string& name, double value, const char* unit) {
  std::printf("figure %s %.3f %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// This process's CPU so far, user and system apart, and its context switches
// (each one a thread put to sleep or woken).
struct Usage {
  double user_ms = 0, sys_ms = 0;
  long switches = 0;
  double cpu_ms() const { return user_ms + sys_ms; }
};

Usage process_usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3, u.ru_stime.tv_sec * 1e3 + u.ru_stime.tv_usec / 1e3,
          u.ru_nvcsw + u.ru_nivcsw};
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

template <typename Pred>
bool pump(const automation::PagePtr& page, Pred done, std::chrono::milliseconds limit = 30s) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    page->wait_for_timeout(std::chrono::milliseconds(50));  // events wake it sooner; the timeout only bounds the wait
  }
  return true;
}

// The marketplace in a child process; returns its port. The child exits when our pipe closes.
int start_server_process(pid_t& child) {
  int port_pipe[2], life_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(life_pipe) != 0) throw std::runtime_error("pipe failed");
  child = fork();
  if (child == 0) {
    close(port_pipe[0]);
    close(life_pipe[1]);
    {
      vorlane_test::MarketplaceServer server;
      int port = server.port();
      if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
      char c;
      while (read(life_pipe[0], &c, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(port_pipe[1]);
  close(life_pipe[0]);  // life_pipe[1] stays open in this process until it exits
  int port = 0;
  if (read(port_pipe[0], &port, sizeof port) != sizeof port) throw std::runtime_error("marketplace did not start");
  close(port_pipe[0]);
  return port;
}

std::string origin(int port, const std::string& host = "www.amazon.com") {
  return "https://" + host + ":" + std::to_string(port);
}

// Opens or closes tabs until the default context has `count`.
void set_tab_count(const std::string& cdp_url, std::size_t count, int port) {
  CdpClient client;
  auto browser = client.connect_over_cdp(automation::CdpEndpoint::parse(cdp_url));
  auto context = browser->contexts().at(0);
  auto pages = context->pages();
  while (pages.size() > count) {
    pages.back()->close();
    pages.pop_back();
  }
  for (std::size_t i = pages.size(); i < count; ++i) {
    auto page = context->new_page();
    page->goto_url(origin(port) + "/?tab=" + std::to_string(i));
  }
  client.stop();
}

double connect_and_attach_ms(const std::string& cdp_url, double* connect_only_ms = nullptr) {
  CdpClient client;
  auto start = Clock::now();
  auto browser = client.connect_over_cdp(automation::CdpEndpoint::parse(cdp_url));
  if (connect_only_ms) *connect_only_ms = ms_since(start);
  auto cdp = std::static_pointer_cast<CdpBrowser>(browser);
  std::vector<std::shared_ptr<CdpPage>> pages;
  for (const auto& context : browser->contexts())
    for (const auto& page : context->pages()) {
      page->on_request([](automation::Request&) {});
      pages.push_back(std::static_pointer_cast<CdpPage>(page));
    }
  auto deadline = Clock::now() + 30s;
  for (const auto& page : pages) cdp->wait_page_setup(page->session_id(), deadline, CdpBrowser::SetupLevel::Network);
  double took = ms_since(start);
  client.stop();
  return took;
}

struct ProbeRun {
  double connected_ms = 0;
  long peak_rss_kb = 0;
};

ProbeRun run_probe(const std::string& cdp_url, bool attach_all) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args{CDP_CONNECT_PROBE_PATH, cdp_url};
  if (attach_all) args.push_back("--attach-all");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  auto start = Clock::now();
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  ProbeRun run;
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
    if (run.connected_ms == 0 && text.find("connected\n") != std::string::npos) run.connected_ms = ms_since(start);
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (auto at = text.find("peak_rss_kb "); at != std::string::npos) run.peak_rss_kb = std::atol(text.c_str() + at + 12);
  if (run.connected_ms == 0) throw std::runtime_error("probe did not connect: " + text);
  return run;
}

// Raw incoming messages, recorded by the router's tap.
struct Recorder {
  std::mutex mu;
  bool on = false;
  std::vector<std::string> messages;
  Clock::time_point first_seed_arrival{};  // when the socket delivered the first streaming request event
  void tap(std::string_view m) {
    std::lock_guard lock(mu);
    if (!on) return;
    if (first_seed_arrival == Clock::time_point{} && m.find("/rufus/cl/streaming") != std::string::npos &&
        m.find("Network.requestWillBeSent\"") != std::string::npos)
      first_seed_arrival = Clock::now();
    messages.emplace_back(m);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string only;  // one group of figures, for profiling it alone
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--chromium") == 0 && i + 1 < argc) setenv("VORLANE_TEST_CHROMIUM", argv[++i], 1);
    else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
  }
  const auto want = [&](const char* group) { return only.empty() || only == group; };
  signal(SIGPIPE, SIG_IGN);
  pid_t server_pid = -1;
  const int port = start_server_process(server_pid);
  try {
    vorlane_test::TestBrowser chrome;
    const std::string cdp_url = chrome.cdp_url();

    // Connect, list contexts and pages, attach every tab ready to report requests.
    for (std::size_t tabs : {1u, 20u, 100u}) {
      if (!want("connect")) break;
      set_tab_count(cdp_url, tabs, port);
      std::this_thread::sleep_for(2s);  // let the new tabs finish loading
      std::vector<double> times, listing;
      for (int r = 0; r < runs; ++r) {
        std::this_thread::sleep_for(500ms);  // the browser's own clean-up of the last connection
        double list_ms = 0;
        times.push_back(connect_and_attach_ms(cdp_url, &list_ms));
        listing.push_back(list_ms);
      }
      figure("cdp_connect_list_" + std::to_string(tabs) + "_tabs_ms", median(listing), "ms");
      figure("cdp_connect_attach_" + std::to_string(tabs) + "_tabs_ms", median(times), "ms");
      if (tabs == 100) {
        ProbeRun heavy = run_probe(cdp_url, true);
        figure("peak_rss_100_tabs_attached_mb", heavy.peak_rss_kb / 1024.0, "MB");
      }
    }

    set_tab_count(cdp_url, 1, port);
    std::vector<double> starts;
    long rss = 0;
    for (int r = 0; r < runs && want("start"); ++r) {
      ProbeRun run = run_probe(cdp_url, true);
      starts.push_back(run.connected_ms);
      rss = std::max(rss, run.peak_rss_kb);
    }
    if (want("start")) {
      figure("process_start_to_connected_ms", median(starts), "ms");
      figure("peak_rss_1_tab_mb", rss / 1024.0, "MB");
    }

    // The browser's own time for the streaming request's event: what a bare
    // protocol client, alone on its tab, waits from Page.navigate to that event
    // (the browser's delivery included). Half before our runs, half after.
    const std::string ws_url = automation::cdp::resolve_websocket(automation::CdpEndpoint::parse(cdp_url)).base_url();
    std::vector<double> bare;
    const auto bare_runs = [&](int count) {
      for (int r = 0; r < count && want("seed"); ++r)
        bare.push_back(bare_goto_to_request(ws_url, origin(port) + "/dp/B0BARE" + std::to_string(bare.size()),
                                            "/rufus/cl/streaming")
                           .count());
    };
    bare_runs((runs + 1) / 2);

    // One client for the page-level figures, recording what it receives.
    Recorder recorder;
    ClientOptions options;
    options.browser.router.tap = [&recorder](std::string_view m) { recorder.tap(m); };
    CdpClient client(options);
    auto browser = client.connect_over_cdp(automation::CdpEndpoint::parse(cdp_url));
    auto context = browser->contexts().at(0);

    // goto start to the streaming request's event on a page of ours; the
    // browser's timestamps break that time down.
    std::vector<double> ours, theirs, doc_gap, arrival_gap, browser_to_socket;
    for (int r = 0; r < runs && want("seed"); ++r) {
      auto page = context->new_page();
      Clock::time_point seen{};
      page->on_request([&](automation::Request& req) {
        if (seen == Clock::time_point{} && req.url().find("/rufus/cl/streaming") != std::string::npos) seen = Clock::now();
      });
      {
        std::lock_guard lock(recorder.mu);
        recorder.messages.clear();
        recorder.first_seed_arrival = {};
        recorder.on = true;
      }
      const std::string url = origin(port) + "/dp/B0BENCH" + std::to_string(r);
      page->evaluate("() => 0");  // the new tab is set up and running
      auto start = Clock::now();
      page->goto_url(url);
      pump(page, [&] { return seen != Clock::time_point{}; });
      ours.push_back(std::chrono::duration<double, std::milli>(seen - start).count());
      double doc_ts = 0, seed_ts = 0;
      {
        std::lock_guard lock(recorder.mu);
        recorder.on = false;
        for (const auto& m : recorder.messages) {
          if (m.find("Network.requestWillBeSent\"") == std::string::npos) continue;
          auto j = nlohmann::json::parse(m, nullptr, false);
          if (!j.is_object()) continue;
          std::string u = j["params"]["request"].value("url", "");
          double ts = j["params"].value("timestamp", 0.0);
          if (u == url && doc_ts == 0) doc_ts = ts;
          if (u.find("/rufus/cl/streaming") != std::string::npos && seed_ts == 0) seed_ts = ts;
        }
      }
      // Chromium stamps events with CLOCK_MONOTONIC seconds, the clock of steady_clock here:
      // the browser's own time from our goto call to its sending the request.
      const double start_s = std::chrono::duration<double>(start.time_since_epoch()).count();
      theirs.push_back((seed_ts - start_s) * 1000);
      doc_gap.push_back((seed_ts - doc_ts) * 1000);
      arrival_gap.push_back(std::chrono::duration<double, std::milli>(seen - recorder.first_seed_arrival).count());
      browser_to_socket.push_back(
          (std::chrono::duration<double>(recorder.first_seed_arrival.time_since_epoch()).count() - seed_ts) * 1000);
      page->close();
    }
    // A page firing 2,000 requests: the client's CPU per request event.
    if (want("many")) {
      auto page = context->new_page();
      std::size_t events = 0;
      bool done = false;
      page->on_request([&](automation::Request& req) {
        ++events;
        if (req.url().find("/many-done") != std::string::npos) done = true;
      });
      // Measured loads without the recorder (its copies are the benchmark's
      // cost, not the client's), then one recorded load for the replay below.
      struct Load {
        std::size_t events = 0;
        double cpu = 0, user = 0, sys = 0;
        long switches = 0;
      };
      const auto load = [&](bool record) {
        page->goto_url(origin(port) + "/blank");
        events = 0;
        done = false;
        {
          std::lock_guard lock(recorder.mu);
          recorder.messages.clear();
          recorder.on = record;
        }
        const Usage before = process_usage();
        page->goto_url(origin(port) + "/many?n=2000");
        pump(page, [&] { return done; }, 120s);
        const Usage after = process_usage();
        Load l;
        l.user = after.user_ms - before.user_ms;
        l.sys = after.sys_ms - before.sys_ms;
        l.cpu = l.user + l.sys;
        l.switches = after.switches - before.switches;
        l.events = events;
        {
          std::lock_guard lock(recorder.mu);
          recorder.on = false;
        }
        return l;
      };
      std::vector<Load> loads;
      // The CPU of one load varies with the browser's own pace: at least 11 of them.
      for (int r = 0; r < std::max(runs, 11); ++r) loads.push_back(load(false));
      std::sort(loads.begin(), loads.end(), [](const Load& a, const Load& b) { return a.cpu < b.cpu; });
      if (std::getenv("VORLANE_BENCH_VERBOSE")) {
        for (const Load& l : loads) std::fprintf(stderr, "load cpu %.1f ms, %ld switches\n", l.cpu, l.switches);
      }
      const Load& mid = loads[loads.size() / 2];
      load(true);
      figure("request_events_seen", static_cast<double>(mid.events), "events");
      figure("client_cpu_2000_requests_ms", mid.cpu, "ms");
      figure("client_cpu_per_request_event_us", mid.cpu * 1000 / std::max<std::size_t>(mid.events, 1), "us");
      figure("client_user_cpu_2000_requests_ms", mid.user, "ms");
      figure("client_system_cpu_2000_requests_ms", mid.sys, "ms");
      figure("client_context_switches_2000_requests", static_cast<double>(mid.switches), "switches");

      // The same traffic replayed through decoding and routing, on this one thread.
      auto cdp_page = std::static_pointer_cast<CdpPage>(page);
      auto offline = automation::cdp::CdpTestAccess::browser_without_socket({});
      std::size_t delivered = 0;
      automation::cdp::CdpTestAccess::feed(offline->router(), nlohmann::json({{"method", "Target.attachedToTarget"},
                                                        {"params",
                                                         {{"sessionId", cdp_page->session_id()},
                                                          {"targetInfo", {{"targetId", cdp_page->target_id()},
                                                                          {"type", "page"},
                                                                          {"url", "about:blank"}}},
                                                          {"waitingForDebugger", false}}}})
                                           .dump());
      offline->router().deliver_queued();
      offline->contexts().at(0)->pages().at(0)->on_request([&](automation::Request&) { ++delivered; });
      std::vector<std::string> recorded;
      {
        std::lock_guard lock(recorder.mu);
        recorded = recorder.messages;
        if (const char* dump = std::getenv("VORLANE_BENCH_DUMP")) {
          if (FILE* f = std::fopen(dump, "w")) {
            for (const auto& m : recorded) std::fprintf(f, "%s\n", m.c_str());
            std::fclose(f);
          }
        }
      }
      const int rounds = 20;
      double t0 = thread_cpu_ms();
      auto w0 = Clock::now();
      for (int round = 0; round < rounds; ++round) {
        for (const auto& m : recorded) {
          automation::cdp::CdpTestAccess::feed(offline->router(), m);
          offline->router().deliver_queued();
        }
      }
      double cpu_ms = thread_cpu_ms() - t0;
      double wall_ms = ms_since(w0);
      const double total = static_cast<double>(recorded.size()) * rounds;
      figure("recorded_messages", static_cast<double>(recorded.size()), "messages");
      figure("messages_decoded_dispatched_per_s", total / (std::max(cpu_ms, wall_ms) / 1000), "msg/s");
      figure("replayed_request_events", static_cast<double>(delivered), "events");
      page->close();
    }

    // The rest of the bare runs, with our client gone from the browser.
    client.stop();
    if (want("seed")) {
      bare_runs(runs / 2 + 1);
      figure("goto_to_seed_event_ms", median(ours), "ms");
      figure("bare_client_goto_to_seed_event_ms", median(bare), "ms");
      figure("goto_to_seed_event_over_bare_client_pct", (median(ours) / median(bare) - 1) * 100, "%");
      figure("browser_goto_to_seed_request_ms", median(theirs), "ms");
      figure("browser_document_to_seed_request_ms", median(doc_gap), "ms");
      figure("goto_to_seed_event_over_browser_pct", (median(ours) / median(theirs) - 1) * 100, "%");
      // Where the difference goes: the browser's own delivery of the event to the
      // socket, then the client's decoding and dispatch to the callback.
      figure("seed_request_to_socket_arrival_ms", median(browser_to_socket), "ms");
      figure("socket_arrival_to_seed_callback_ms", median(arrival_gap), "ms");
    }

    // storage_state with two tabs open.
    if (want("storage")) {
      set_tab_count(cdp_url, 0, port);
      CdpClient fresh;
      auto b = fresh.connect_over_cdp(automation::CdpEndpoint::parse(cdp_url));
      auto ctx = b->contexts().at(0);
      auto us = ctx->new_page();
      us->goto_url(origin(port) + "/cookies?ls=a:1");
      auto jp = ctx->new_page();
      jp->goto_url(origin(port, "www.amazon.co.jp") + "/cookies?ls=b:2");
      ctx->storage_state();  // warm
      std::vector<double> times;
      for (int r = 0; r < std::max(runs, 20); ++r) {
        auto start = Clock::now();
        auto state = ctx->storage_state();
        times.push_back(ms_since(start));
        if (state["origins"].size() != 2) std::fprintf(stderr, "storage_state: unexpected origins %s\n", state.dump().c_str());
      }
      figure("storage_state_2_tabs_ms", median(times), "ms");
      fresh.stop();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cdp_bench: %s\n", e.what());
    kill(server_pid, SIGTERM);
    waitpid(server_pid, nullptr, 0);
    return 1;
  }
  kill(server_pid, SIGTERM);
  waitpid(server_pid, nullptr, 0);
  return 0;
}
