#include <gtest/gtest.h>

#include "vorlane/amazon_rufus/services/browser.hpp"

TEST(ServiceFrame, ConstructingTouchesNothing) {
  vorlane::amazon_rufus::services::BrowserAttachService service;
  EXPECT_EQ(service.current_page, nullptr);
}
