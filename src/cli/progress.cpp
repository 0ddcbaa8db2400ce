/*
 * Draws a countdown line on a terminal from a background thread and redraws it in place. The
 * constructor starts the thread only for a terminal; run() then repaints about once a second, or
 * sooner when update() wakes it. The mutex guards the label, deadline, width and flags they share,
 * and destruction stops and joins the thread before erasing the line.
 */
#include "cli/progress.hpp"

#include <algorithm>

#include "platform/console.hpp"
#include "platform/text.hpp"

namespace vorlane::cli {
namespace {

std::string line_of(const std::string& label, long seconds_left) {
  // Only the exact sentinel hides the count; another negative value, such as -3 after the
  // deadline, shows 0.
  if (seconds_left == Countdown::kNoCount) return label;
  return label + "，剩余 " + std::to_string(seconds_left < 0 ? 0 : seconds_left) + " 秒";
}

}  // namespace

Countdown::Countdown(std::string label, int seconds, std::FILE* stream)
    : label_(std::move(label)),
      end_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds)),
      stream_(stream) {
  // Leaves thread_ unjoinable, which is how the destructor knows there is nothing to erase.
  if (!platform::is_terminal(stream_)) return;
  escapes_ = platform::enable_terminal_escapes(stream_);
  // The first line is the widest: the seconds only shrink.
  columns_ = platform::display_width(line_of(label_, seconds));
  thread_ = std::thread([this] { run(); });
}

Countdown::~Countdown() {
  if (!thread_.joinable()) return;
  {
    // Setting the flag under the lock keeps the wake-up from falling between the ticker's check
    // and its wait.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  platform::write_text(stream_, escapes_ ? "\r\033[K" : "\r" + std::string(columns_, ' ') + "\r");
}

void Countdown::update(std::string label, int seconds) {
  {
    std::lock_guard lock(mutex_);
    label_ = std::move(label);
    counting_ = seconds >= 0;
    end_ = std::chrono::steady_clock::now() + std::chrono::seconds(counting_ ? seconds : 0);
    // Padding covers the widest line shown so far.
    columns_ = std::max(columns_, platform::display_width(line_of(label_, counting_ ? seconds : kNoCount)));
    changed_ = true;
  }
  wake_.notify_all();
}

std::string Countdown::render(const std::string& label, long seconds_left) {
  return "\r" + line_of(label, seconds_left) + "\033[K";
}

std::string Countdown::render_plain(const std::string& label, long seconds_left, std::size_t columns) {
  std::string line = line_of(label, seconds_left);
  const std::size_t width = platform::display_width(line);
  // The comparison keeps the unsigned subtraction from wrapping; columns 20 and width 18 give two
  // spaces.
  return "\r" + line + std::string(columns > width ? columns - width : 0, ' ');
}

void Countdown::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    changed_ = false;
    // Rounding up shows 5 with 4.2 seconds left, so 0 appears only once the deadline is reached.
    const long left =
        counting_ ? std::chrono::ceil<std::chrono::seconds>(end_ - std::chrono::steady_clock::now()).count() : kNoCount;
    platform::write_text(stream_, escapes_ ? render(label_, left) : render_plain(label_, left, columns_));
    wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_ || changed_; });
  }
}

}  // namespace vorlane::cli
