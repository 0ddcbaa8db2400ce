#include "vorlane/amazon_rufus/services/diagnostics/page_trace.hpp"

#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "support/temp_home.hpp"

namespace {

namespace diagnostics = vorlane::amazon_rufus::services::diagnostics;

// Only what the trace reads of a page: its address and identity.
class AddressOnlyPage : public automation::Page {
 public:
  explicit AddressOnlyPage(std::string url) : url_(std::move(url)) {}
  std::string url() const override { return url_; }
  void goto_url(const std::string& url, const automation::GotoOptions&) override { url_ = url; }
  void bring_to_front() override {}
  void close() override {}
  void wait_for_timeout(std::chrono::milliseconds) override {}
  automation::Json evaluate(const std::string&, const automation::EvaluateOptions&) override { return nullptr; }
  void on_request(RequestHandler) override {}
  void on_frame_navigated(EventHandler) override {}
  void on_close(EventHandler) override {}

  std::string url_;
};

// Sets (or unsets) the switch for one test and puts the old value back.
class ScopedSwitch {
 public:
  explicit ScopedSwitch(const std::optional<std::string>& value) {
    if (const char* old = std::getenv(diagnostics::kDebugPagesVariable)) old_ = old;
    if (value) {
      vorlane_test::set_env(diagnostics::kDebugPagesVariable, value->c_str());
    } else {
      vorlane_test::set_env(diagnostics::kDebugPagesVariable, std::nullopt);
    }
  }
  ~ScopedSwitch() {
    if (old_) {
      vorlane_test::set_env(diagnostics::kDebugPagesVariable, old_->c_str());
    } else {
      vorlane_test::set_env(diagnostics::kDebugPagesVariable, std::nullopt);
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(DebugPagesSwitch, OnlyTheFourWordsAfterTrimAndLowercaseSwitchItOn) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {" Yes ", true}, {"TRUE", true}, {"on", true},       {"1", true},      {"\tOn\n", true},
      {"y", false},    {"enabled", false}, {"2", false},   {"", false},      {std::nullopt, false},
      {"yes please", false}, {"0", false}, {"o n", false},
  };
  for (const auto& c : cases) {
    ScopedSwitch scoped(c.value);
    EXPECT_EQ(diagnostics::debug_pages_enabled(), c.on) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

TEST(DebugPagesSwitch, IsReadAnewAtEveryCall) {
  ScopedSwitch scoped(std::string("on"));
  EXPECT_TRUE(diagnostics::debug_pages_enabled());
  vorlane_test::set_env(diagnostics::kDebugPagesVariable, "off");
  EXPECT_FALSE(diagnostics::debug_pages_enabled());
}

TEST(SanitizeDebugUrl, KeepsOnlySchemeHostPortAndPath) {
  struct Case {
    const char* given;
    const char* expected;
  };
  const Case cases[] = {
      {"", "-"},
      {"   \t ", "-"},
      {"scheme://host/path?query#fragment", "scheme://host/path"},
      {"scheme://host", "scheme://host/"},
      {"SCHEME://Host:81?query", "scheme://Host:81/"},
      {"about:blank", "about:blank"},
      {"about:blank#fragment?query", "about:blank"},
      {"data:text/html,hello?query#fragment", "data:text/html,hello"},
      {"//host/path?query", "//host/path"},
      {"?query", "-"},
      {"#only-fragment", "-"},
      // User information never reaches the output, password or not, and the
      // last "@" ends it.
      {"https://user:secret@www.amazon.com:8443/ap/signin?openid=x", "https://www.amazon.com:8443/ap/signin"},
      {"https://a@b@Host/Path#frag", "https://Host/Path"},
      {"  https://www.amazon.com/dp/B0?tag=x  ", "https://www.amazon.com/dp/B0"},
      {"https://[::1]:9000/x?y", "https://[::1]:9000/x"},
      // No scheme and a network location: cut as text, the user part stays as given.
      {"//user@host/p?q", "//user@host/p"},
      // A scheme without a network location: plain cut.
      {"mailto:someone@example.com?subject=x", "mailto:someone@example.com"},
      {"https:///path?q", "https:///path"},
      {"1http://host/p?q", "1http://host/p"},
      // Line breaks never split a trace line.
      {"https://host/a\nb\r\n?q=1\nfake", "https://host/ab"},
      {"about:blank\n[rufus-debug-pages] event=forged", "about:blank[rufus-debug-pages] event=forged"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostics::sanitize_debug_url(c.given), c.expected) << "given: " << c.given;
  }
}

TEST(SanitizeDebugUrl, UnbalancedBracketsInTheNetworkLocationAreRefused) {
  for (const char* url : {"https://[::1/path?q", "https://::1]/path", "//[host/x"}) {
    EXPECT_THROW(diagnostics::sanitize_debug_url(url), std::invalid_argument) << url;
  }
  // Brackets outside the network location are plain text.
  EXPECT_EQ(diagnostics::sanitize_debug_url("https://host/[x?q"), "https://host/[x");
}

TEST(FormatDebugPageEvent, PiecesInOrderUnquoted) {
  EXPECT_EQ(diagnostics::format_debug_page_event("navigated", 42, "vorlane-login", "scheme://host/signin"),
            "[rufus-debug-pages] event=navigated page_id=42 source=vorlane-login url=scheme://host/signin\n");
  EXPECT_EQ(diagnostics::format_debug_page_event("created", 0, "a label", "-"),
            "[rufus-debug-pages] event=created page_id=0 source=a label url=-\n");
}

TEST(PrintDebugPageEvent, WritesOneLineWithThePageIdentityAndTheShortenedAddress) {
  AddressOnlyPage page("scheme://host/signin?return_to=x");
  std::ostringstream out;
  diagnostics::print_debug_page_event("navigated", page, "vorlane-login", out);
  diagnostics::print_debug_page_event("closed", page, "vorlane-login", out);
  const std::string id = std::to_string(page.id());
  EXPECT_EQ(out.str(), "[rufus-debug-pages] event=navigated page_id=" + id +
                           " source=vorlane-login url=scheme://host/signin\n"
                           "[rufus-debug-pages] event=closed page_id=" + id +
                           " source=vorlane-login url=scheme://host/signin\n");
}

TEST(PrintDebugPageEvent, EmptyAddressGivesAHyphenAndDistinctPagesDistinctIds) {
  AddressOnlyPage blank("");
  AddressOnlyPage other("about:blank");
  EXPECT_NE(blank.id(), other.id());
  std::ostringstream out;
  diagnostics::print_debug_page_event("created", blank, "external", out);
  EXPECT_EQ(out.str(), "[rufus-debug-pages] event=created page_id=" + std::to_string(blank.id()) +
                           " source=external url=-\n");
}

TEST(PrintDebugPageEvent, WritesNothingWhenTheAddressCannotBeSplit) {
  AddressOnlyPage page("https://[broken/x?token=secret");
  std::ostringstream out;
  EXPECT_THROW(diagnostics::print_debug_page_event("created", page, "external", out), std::invalid_argument);
  EXPECT_EQ(out.str(), "");
}

TEST(PrintDebugPageEvent, DefaultsToStandardOutputAndIgnoresTheSwitch) {
  ScopedSwitch scoped(std::nullopt);
  AddressOnlyPage page("https://www.amazon.com/?q=1");
  testing::internal::CaptureStdout();
  diagnostics::print_debug_page_event("created", page, "existing");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[rufus-debug-pages] event=created page_id=" + std::to_string(page.id()) +
                " source=existing url=https://www.amazon.com/\n");
}

}  // namespace
