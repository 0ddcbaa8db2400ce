#include <gtest/gtest.h>

#include <string>

#include "platform/text.hpp"

namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(TrimWhitespace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const TextCase cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0" "at-main" "\xe3\x80\x80", "at-main"},                     // U+00A0, U+3000
      {"\xe2\x80\xa8" "x" "\xe2\x80\xa9" "\xc2\x85", "x"},                  // U+2028, U+2029, U+0085
      {"\xe1\x9a\x80" "x" "\xe2\x80\x8a" "\xe2\x80\xaf" "\xe2\x81\x9f", "x"},  // U+1680, U+200A, U+202F, U+205F
      {"\x1c" "x" "\x1f", "x"},                                             // separators str.strip() removes
      {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},                                   // inside stays
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},                             // U+200B is no white space
      {"\xef\xbb\xbf" "x", "\xef\xbb\xbf" "x"},                             // nor is U+FEFF
      {" \xff ", "\xff"},                                                   // ill-formed byte kept, not trimmed
      {" \xe3\x80", "\xe3\x80"},                                            // truncated sequence at the end
  };
  for (const auto& c : cases) EXPECT_EQ(platform::trim_whitespace(c.input), c.expected) << c.input;
}

TEST(CaseMapping, UsesTheFullUnicodeMappings) {
  const TextCase lower[] = {
      {"Sso-State-MAIN", "sso-state-main"},
      {"IDENTIF\xc3\x8d" "CATE", "identif\xc3\xad" "cate"},     // Í -> í
      {"INICIAR SESI\xc3\x93N", "iniciar sesi\xc3\xb3n"},       // Ó -> ó
      {"\xc4\xb0", "i\xcc\x87"},                                 // İ -> i + combining dot, root locale
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},  // ΣΑΣ -> σας, final sigma
      {"ANMELDEN \xe2\x80\x94 KONTO", "anmelden \xe2\x80\x94 konto"},
      {"\xe3\x83\xad\xe3\x82\xb0\xe3\x82\xa4\xe3\x83\xb3", "\xe3\x83\xad\xe3\x82\xb0\xe3\x82\xa4\xe3\x83\xb3"},
  };
  for (const auto& c : lower) EXPECT_EQ(platform::to_lower(c.input), c.expected) << c.input;

  const TextCase upper[] = {
      {" b0abc12 ", " B0ABC12 "},
      {"stra\xc3\x9f" "e", "STRASSE"},  // ß -> SS
      {"jp", "JP"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},
  };
  for (const auto& c : upper) EXPECT_EQ(platform::to_upper(c.input), c.expected) << c.input;
}

TEST(CaseMapping, ReplacesIllFormedUtf8InsteadOfFailing) {
  EXPECT_EQ(platform::to_lower("A\xff\xc3\x89"), "a\xef\xbf\xbd\xc3\xa9");
  EXPECT_EQ(platform::to_upper("\xc3"), "\xef\xbf\xbd");
}

TEST(Normalize, TrimsThenLowercases) {
  EXPECT_EQ(platform::normalize("  SSO-STATE-MAIN \xc2\xa0"), "sso-state-main");
  EXPECT_EQ(platform::normalize("\tYes "), "yes");
  EXPECT_EQ(platform::normalize(" \xe3\x80\x80 "), "");
}

TEST(PeerText, EscapesEveryControlCharacterAndIllFormedByteAndKeepsTheRest) {
  const TextCase cases[] = {
      {"GET /x\r\nX-Injected: 1", "GET /x\\r\\nX-Injected: 1"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {std::string("a\0b\x7f\t", 5), "a\\x00b\\x7f\\t"},
      {"\xc2\x9b" "31m", "\\u009b31m"},                       // C1 CSI written in UTF-8
      {"\x9b" "31m \xff \xe3\x80", "\\x9b31m \\xff \\xe3\\x80"},  // bytes of no UTF-8
      {"C:\\dir \\x1b", "C:\\dir \\x1b"},                  // backslashes as they are
      {"无法连接 \xc2\xa0" "é …", "无法连接 \xc2\xa0" "é …"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::peer_text(c.input), c.expected) << c.input;
    EXPECT_EQ(platform::escape_controls(c.input), c.expected) << c.input;
    EXPECT_EQ(platform::escape_controls(c.expected), c.expected) << "escaping twice";
  }
}

TEST(PeerText, CutsLongTextAtACodePointBoundaryWithAnEllipsis) {
  EXPECT_EQ(platform::peer_text("abcdef", 3), "abc…");
  EXPECT_EQ(platform::peer_text("abc", 3), "abc");
  EXPECT_EQ(platform::peer_text("端点不可用", 2), "端点…");  // never half a character
  EXPECT_EQ(platform::peer_text("\r\r\r", 2), "\\r\\r…");
  const std::string huge = "/devtools/browser/" + std::string(50u << 20, 'a');
  const std::string shown = platform::peer_text(huge);
  EXPECT_EQ(shown, huge.substr(0, platform::kPeerTextMax) + "…");
  EXPECT_EQ(platform::escape_controls(huge), huge);  // no cap of its own
}

}  // namespace
