#pragma once
// Shared pieces of the fault-injection tests: timing a call that must fail,
// reading the error it ended with, and checking that a killed browser leaves
// no process behind.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>

#include "platform/nested_error.hpp"
#include "support/test_browser.hpp"

namespace vorlane_fault {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Failure {
  std::exception_ptr error;   // nullptr: the call returned
  milliseconds took{0};
};

inline Failure run_timed(const std::function<void()>& call) {
  const auto start = Clock::now();
  Failure out;
  try {
    call();
  } catch (...) {
    out.error = std::current_exception();
  }
  out.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return out;
}

// As run_timed, on a thread of its own, for a call that could hang: one still
// running after `limit` cannot be stopped from outside, so the test program
// ends there, failed, instead of waiting for ever.
inline Failure run_bounded(milliseconds limit, std::function<void()> call) {
  auto done = std::make_shared<std::promise<Failure>>();
  auto result = done->get_future();
  std::thread([done, call = std::move(call)] { done->set_value(run_timed(call)); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s: the call still runs after %lld ms: it hangs\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()->name(), static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  return result.get();
}

// Rethrows `p` as E and returns its message; fails the test when it is another type.
template <typename E>
std::string message_as(std::exception_ptr p) {
  if (!p) {
    ADD_FAILURE() << "the call returned instead of failing";
    return {};
  }
  try {
    std::rethrow_exception(p);
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected " << typeid(E).name() << ", got " << typeid(e).name() << ": " << e.what();
  } catch (...) {
    ADD_FAILURE() << "expected " << typeid(E).name() << ", got a non-standard exception";
  }
  return {};
}

// The cause that std::throw_with_nested attached, or nullptr.
inline std::exception_ptr cause_of(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      return std::current_exception();
    }
  } catch (...) {
  }
  return nullptr;
}

// Every message of the error and its causes, one a line.
inline std::string messages_of(std::exception_ptr p) {
  std::string out;
  for (int depth = 0; p && depth < 16; ++depth) {
    out += platform_test::what_of(p) + "\n";
    p = cause_of(p);
  }
  return out;
}

using platform_test::what_of;

// Waits until nothing accepts connections on 127.0.0.1:port; false on time-out.
inline bool wait_port_closed(int port, milliseconds within) {
  const auto until = Clock::now() + within;
  while (Clock::now() < until) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
    if (ec) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// A killed browser's helpers (zygote, renderers, GPU) notice their parent's
// death and go; none may outlive it. The group is the browser's own (made at spawn).
inline void expect_group_drains(pid_t pgid, milliseconds within = milliseconds(15000)) {
  const auto until = Clock::now() + within;
  while (vorlane_test::process_group_running(pgid) && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(vorlane_test::process_group_running(pgid)) << "processes of group " << pgid << " outlived the browser";
}

}  // namespace vorlane_fault
