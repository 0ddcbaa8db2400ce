#include "cli/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace vorlane::cli {
namespace {

TEST(Countdown, RendersTheLabelAndSecondsInPlace) {
  EXPECT_EQ(Countdown::render("正在捕获 Rufus 请求", 29), "\r正在捕获 Rufus 请求，剩余 29 秒\033[K");
  EXPECT_EQ(Countdown::render("x", -3), "\rx，剩余 0 秒\033[K");
}

// A console that shows escapes as text: spaces cover what a longer line left.
TEST(Countdown, WithoutEscapesPadsToTheWidestLine) {
  // "等待，剩余 10 秒" takes 16 columns: each Chinese character two.
  const struct {
    long seconds;
    std::size_t columns;
    std::string shown;
  } cases[] = {
      {10, 16, "\r等待，剩余 10 秒"},
      {9, 16, "\r等待，剩余 9 秒 "},
      {0, 17, "\r等待，剩余 0 秒  "},
      {-1, 16, "\r等待，剩余 0 秒 "},
      {100, 16, "\r等待，剩余 100 秒"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Countdown::render_plain("等待", c.seconds, c.columns), c.shown) << c.seconds << " " << c.columns;
  }
}

TEST(Countdown, NotATerminalShowsNothing) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    Countdown countdown("等待", 5, file);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(std::ftell(file), 0);
  std::fclose(file);
}

}  // namespace
}  // namespace vorlane::cli
