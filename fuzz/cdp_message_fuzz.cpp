// Every message the browser sends is decoded on the I/O thread, where an
// exception would end the process. Whatever arrives (broken JSON, wrong types,
// unknown ids, request events with odd headers or bodies), the router must
// neither crash nor throw, must complete a call only with an answer or an
// error, and must hand events on in arrival order.
//
// Input: one message per line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/cdp/network.hpp"
#include "automation/cdp/router.hpp"
#include "support/cdp_test_access.hpp"

namespace cdp = automation::cdp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto router = std::make_shared<cdp::Router>(cdp::Router::Options{});
  // What the browser model does with a request event; some events pass on
  // to the caller, some stay.
  struct Sink final : cdp::EventSink {
    std::size_t requests = 0;
    bool on_io_event(cdp::Event& event) override {
      if (event.kind == cdp::EventKind::RequestWillBeSent) {
        // The page builds it on the caller's side, inside the event delivery,
        // which drops a callback's error; no router, so a body the event left
        // out is not fetched (that would wait on a socket).
        try {
          cdp::CdpRequest request(cdp::request_fields(*event.params), event.session_id, std::weak_ptr<cdp::Router>{});
          (void)request.url();
          (void)request.headers();
          (void)request.post_data();
          ++requests;
        } catch (const std::exception&) {
          // e.g. a body the event says exists but carries none, with no browser to ask
        }
      }
      return static_cast<int>(event.kind) % 2 == 0;
    }
    void dispatch(cdp::Event&) override {}
  } sink;
  router->set_sink(&sink);

  // Calls 1..3 wait for answers; nothing is sent without a socket.
  std::vector<cdp::CallPtr> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(router->send(i == 1 ? "S1" : "", "Test.call", nlohmann::json::object()));

  std::size_t start = 0;
  std::size_t messages = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    cdp::CdpTestAccess::feed(*router, std::string_view(input).substr(start, end - start));
    ++messages;
    start = end + 1;
  }
  for (const auto& call : calls) {
    using State = cdp::Call::State;
    if (call->state == State::Done && !call->result) std::abort();
    if (call->state == State::Failed && call->error.empty()) std::abort();
    if (call->state == State::TimedOut) std::abort();  // no deadline passed yet
  }
  router->fail_session("S1", "session gone");
  if (calls[1]->state == cdp::Call::State::Pending) std::abort();

  std::uint64_t last = 0;
  const auto events = router->take_queued_events();
  if (events.size() > messages) std::abort();
  for (const auto& event : events) {
    if (event.seq <= last || !event.params || !event.params->is_object()) std::abort();
    last = event.seq;
  }
  (void)sink.requests;
  router->close();
  return 0;
}
