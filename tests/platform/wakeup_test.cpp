// The socket loop's wait, on every platform: woken promptly from another
// thread, bounded by its time-out without coming back early, ended by data on
// the socket, and a read blocked on the socket ended by cutting it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "platform/wakeup.hpp"

namespace {

using platform::LoopWakeup;
using platform::NativeSocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Two ends of one loopback TCP connection.
struct SocketPair {
  net::io_context io;
  tcp::socket ours{io}, peer{io};
  SocketPair() {
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(ours);
  }
  NativeSocket handle() { return static_cast<NativeSocket>(ours.native_handle()); }
};

TEST(LoopWakeup, AWakeFromAnotherThreadEndsAWaitWithoutLimitPromptly) {
  LoopWakeup wakeup;
  SocketPair pair;
  for (int round = 0; round < 3; ++round) {  // drained each time: the next wait blocks again
    std::promise<Clock::time_point> woken_at;
    auto waiter = std::async(std::launch::async, [&] {
      const bool socket = wakeup.wait(pair.handle(), true, std::nullopt);
      woken_at.set_value(Clock::now());
      return socket;
    });
    auto woken = woken_at.get_future();
    ASSERT_EQ(woken.wait_for(100ms), std::future_status::timeout) << "returned with nothing to wake it";
    const auto sent = Clock::now();
    wakeup.wake();
    if (woken.wait_for(5s) != std::future_status::ready) {
      net::write(pair.peer, net::buffer("x", 1));  // lets the waiter go, so the test ends
      FAIL() << "the wake-up did not end the wait";
    }
    EXPECT_LT(woken.get() - sent, 200ms);
    EXPECT_FALSE(waiter.get()) << "a wake-up is not the socket";
  }
}

TEST(LoopWakeup, WakeUpsBeforeAWaitFoldIntoOneAndTheTimeOutHolds) {
  LoopWakeup wakeup;
  SocketPair pair;
  for (int i = 0; i < 1000; ++i) wakeup.wake();
  auto started = Clock::now();
  EXPECT_FALSE(wakeup.wait(pair.handle(), true, 10s));
  EXPECT_LT(Clock::now() - started, 1s);
  // All of them taken at once: the next wait lasts its time-out, not less (a
  // wait cut short comes back to wait again: a busy loop). Give or take a
  // system clock tick, but never down to nothing for a time-out under one.
  for (const std::chrono::microseconds timeout : {500us, 30'000us, 120'000us}) {
    started = Clock::now();
    EXPECT_FALSE(wakeup.wait(pair.handle(), true, timeout));
    const auto waited = Clock::now() - started;
    EXPECT_GE(waited, timeout < 20ms ? timeout * 4 / 5 : timeout - 16ms) << timeout.count() << " us";
    EXPECT_LT(waited, timeout + 1s);
  }
  started = Clock::now();
  EXPECT_FALSE(wakeup.wait(pair.handle(), true, -5ms)) << "a time-out already past";
  EXPECT_LT(Clock::now() - started, 1s);
}

TEST(LoopWakeup, DataOnTheSocketEndsTheWaitOnlyWhenItIsWatched) {
  LoopWakeup wakeup;
  SocketPair pair;
  net::write(pair.peer, net::buffer("x", 1));
  auto started = Clock::now();
  EXPECT_TRUE(wakeup.wait(pair.handle(), true, 10s));
  EXPECT_LT(Clock::now() - started, 1s);
  // Not watched (a paused loop): the data stays for later, the time-out ends the wait.
  started = Clock::now();
  EXPECT_FALSE(wakeup.wait(pair.handle(), false, 80ms));
  EXPECT_GE(Clock::now() - started, 64ms);
  EXPECT_TRUE(wakeup.wait(pair.handle(), true, 10s));
  // The peer's end counts as something to read.
  char byte;
  pair.ours.read_some(net::buffer(&byte, 1));
  pair.peer.close();
  EXPECT_TRUE(wakeup.wait(pair.handle(), true, 10s));
}

TEST(LoopWakeup, CuttingTheSocketEndsAReadBlockedInAnotherThread) {
  SocketPair pair;
  std::atomic<bool> reading{false};
  auto reader = std::async(std::launch::async, [&] {
    char byte;
    boost::system::error_code ec;
    reading = true;
    pair.ours.read_some(net::buffer(&byte, 1), ec);
    return ec;
  });
  while (!reading) std::this_thread::yield();
  ASSERT_EQ(reader.wait_for(200ms), std::future_status::timeout) << "the read did not block";
  platform::cut_socket(pair.handle());
  if (reader.wait_for(5s) != std::future_status::ready) {
    pair.peer.close();  // lets the reader go, so the test ends
    FAIL() << "the cut did not end the read";
  }
  // Whatever the platform reports (an end, an error), the read is over; the socket is still ours to close.
  reader.get();
  EXPECT_TRUE(pair.ours.is_open());
}

}  // namespace
