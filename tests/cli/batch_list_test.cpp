// The ASIN list of a many-product capture, and its progress line.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/batch.hpp"
#include "cli/failure.hpp"

namespace {

using vorlane::cli::BatchProgress;
using vorlane::cli::read_asin_list;

TEST(AsinList, CommentsBlanksAndLineEndsAreSkippedAndDashIsStandardInput) {
  struct Case {
    std::string text;
    std::vector<std::string> asins;
  };
  const Case cases[] = {
      {"B0A\nB0B\n", {"B0A", "B0B"}},
      {"# heading\n\n  B0A  \r\nB0B # note\r\n#B0C\n", {"B0A", "B0B"}},
      {"B0A", {"B0A"}},  // no line feed at the end
      {"", {}},
      // Bytes that are not text reach the ASIN check as they are, which refuses them.
      {std::string("B0\xff\x00Z\n", 6), {std::string("B0\xff\x00Z", 5)}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(read_asin_list("-", in), c.asins) << c.text;
  }
  std::istringstream unused;
  EXPECT_THROW(read_asin_list("/nonexistent/dir/asins.txt", unused), vorlane::cli::UsageError);
}

TEST(AsinList, ProgressLineCountsWhatIsLeft) {
  EXPECT_EQ(BatchProgress::line(12, 1, 50), "已捕获 12/50，失败 1，剩余 37");
  EXPECT_EQ(BatchProgress::line(0, 0, 3), "已捕获 0/3，失败 0，剩余 3");
}

}  // namespace
