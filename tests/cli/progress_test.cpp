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
