#include "cli/progress.hpp"

#include <unistd.h>

namespace vorlane::cli {

Countdown::Countdown(std::string label, int seconds, std::FILE* stream)
    : label_(std::move(label)),
      end_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds)),
      stream_(stream) {
  if (stream_ == nullptr || ::isatty(::fileno(stream_)) != 1) return;
  thread_ = std::thread([this] { run(); });
}

Countdown::~Countdown() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::fputs("\r\033[K", stream_);
  std::fflush(stream_);
}

void Countdown::update(std::string label, int seconds) {
  {
    std::lock_guard lock(mutex_);
    label_ = std::move(label);
    counting_ = seconds >= 0;
    end_ = std::chrono::steady_clock::now() + std::chrono::seconds(counting_ ? seconds : 0);
    changed_ = true;
  }
  wake_.notify_all();
}

std::string Countdown::render(const std::string& label) { return "\r" + label + "\033[K"; }

std::string Countdown::render(const std::string& label, long seconds_left) {
  if (seconds_left < 0) seconds_left = 0;
  return "\r" + label + "，剩余 " + std::to_string(seconds_left) + " 秒\033[K";
}

void Countdown::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    changed_ = false;
    const auto left = std::chrono::ceil<std::chrono::seconds>(end_ - std::chrono::steady_clock::now()).count();
    const auto line = counting_ ? render(label_, left) : render(label_);
    std::fputs(line.c_str(), stream_);
    std::fflush(stream_);
    wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_ || changed_; });
  }
}

}  // namespace vorlane::cli
