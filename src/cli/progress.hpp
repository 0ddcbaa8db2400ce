#pragma once
// A countdown on standard error while a long call runs, shown only when
// standard error is a terminal. It runs on a thread of its own and touches
// nothing but the stream it writes to, so the (single-threaded) service and
// its automation client never see it.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace vorlane::cli {

class Countdown {
 public:
  // Shows "<label>，剩余 N 秒" updated in place once a second, for `seconds`
  // seconds and then "0", until destroyed. Does nothing when `stream` is not a terminal.
  Countdown(std::string label, int seconds, std::FILE* stream = stderr);
  // Stops the ticker and clears its line.
  ~Countdown();
  // Replaces the line at once: `label` counting down `seconds` from now, or
  // `label` alone when `seconds` is negative. Any thread.
  void update(std::string label, int seconds);
  Countdown(const Countdown&) = delete;
  Countdown& operator=(const Countdown&) = delete;

  // The text of one update: "\r" + line + erase to the end of the line, the
  // line being "<label>，剩余 N 秒", or the label alone for a negative `seconds_left`
  // of kNoCount.
  static constexpr long kNoCount = -1000000;
  static std::string render(const std::string& label, long seconds_left);
  // The same for a console that would show escapes as text: the line padded
  // with spaces to `columns`, the widest it has been.
  static std::string render_plain(const std::string& label, long seconds_left, std::size_t columns);

 private:
  void run();

  std::string label_;
  std::chrono::steady_clock::time_point end_;
  bool counting_ = true;  // false: the label alone
  std::FILE* stream_;
  bool escapes_ = true;
  std::size_t columns_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool changed_ = false;
  std::thread thread_;
};

}  // namespace vorlane::cli
