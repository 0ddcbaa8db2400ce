/*
 * Checks the country table and the input checks for country codes, product identifiers and web
 * addresses. The table test walks every row and derives the expected lookup result, page addresses
 * and code list from the row itself, so a new row is covered without an edit here. The other tests
 * feed fixed spellings to the lookup and the validators, good ones first where a test has both. No
 * test shares state with another, so they can run in any order.
 */
#include "cli/countries.hpp"

#include <cctype>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vorlane::cli {
namespace {

// The table is the code's; these hold for every row of it, whatever it holds.
TEST(Countries, EveryRowIsFoundByItsCodeAndFormsItsPages) {
  std::set<std::string> codes;
  std::string listed;
  for (const auto& marketplace : all_marketplaces()) {
    const std::string code(marketplace.code), domain(marketplace.domain);
    SCOPED_TRACE(code);
    EXPECT_TRUE(codes.insert(code).second) << "given twice";
    // Stops the test here on a wrong length, because the next line indexes both characters.
    ASSERT_EQ(code.size(), 2u);
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(code[0])) && std::isupper(static_cast<unsigned char>(code[1])));
    // Compares addresses, not contents: the lookup must return the table's own row. The loop
    // variable must therefore stay a reference, as a copy would have a different address.
    EXPECT_EQ(find_marketplace(code), &marketplace);
    // A host name of the marketplace's own, all lowercase, nothing a URL would read as more than a host.
    EXPECT_TRUE(domain.starts_with("amazon.")) << domain;
    EXPECT_EQ(domain.find_first_not_of("abcdefghijklmnopqrstuvwxyz."), std::string::npos) << domain;
    EXPECT_EQ(marketplace_url(marketplace), "https://www." + domain + "/");
    EXPECT_EQ(product_page_url(marketplace, "B0ABC12345"), "https://www." + domain + "/dp/B0ABC12345");
    // Joins the codes in table order, so two rows AA and BB would give "AA, BB". The final
    // comparison thus fixes both the order and the separator.
    listed += (listed.empty() ? "" : ", ") + code;
  }
  EXPECT_EQ(known_country_codes(), listed);
}

// A few a person knows by heart, and the one code that is another's alias.
TEST(Countries, WellKnownCodesReachTheirMarketplace) {
  const std::pair<const char*, const char*> known[] = {
      {"US", "amazon.com"}, {"UK", "amazon.co.uk"}, {"GB", "amazon.co.uk"}, {"DE", "amazon.de"}, {"JP", "amazon.co.jp"}};
  for (const auto& [code, domain] : known) {
    const auto* marketplace = find_marketplace(code);
    ASSERT_NE(marketplace, nullptr) << code;
    EXPECT_EQ(marketplace->domain, domain) << code;
  }
}

TEST(Countries, LookupIgnoresCaseAndSurroundingBlanks) {
  for (const char* spelling : {"jp", "Jp", " JP ", "\tjp\n"}) {
    const auto* m = find_marketplace(spelling);
    ASSERT_NE(m, nullptr) << spelling;
    EXPECT_EQ(m->code, "JP");
  }
}

TEST(Countries, UnknownCodesAreRejected) {
  // "C A" shows that a blank inside a code is not dropped, unlike the surrounding ones.
  for (const char* code : {"", "X", "USA", "ZZ", "C A", "U\xC5\x9A", "us/"}) {
    EXPECT_EQ(find_marketplace(code), nullptr) << code;
  }
}

TEST(Asin, AcceptsPathSafeIdentifiersAndRejectsTheRest) {
  const std::pair<const char*, const char*> accepted[] = {
      {"B0ABC12345", "B0ABC12345"}, {" b0abc12345 ", "b0abc12345"}, {"0306406152", "0306406152"},
      {"B0DEMO0001", "B0DEMO0001"}, {"A-b_c.d~e", "A-b_c.d~e"},
  };
  // Surrounding blanks are trimmed but case is kept: " b0abc12345 " becomes "b0abc12345", not
  // upper case.
  for (const auto& [given, stored] : accepted) {
    const auto value = normalize_asin(given);
    ASSERT_TRUE(value) << given;
    EXPECT_EQ(*value, stored);
  }
  // Made only of an accepted character, so nothing but its length of 65 can get it refused.
  const std::string too_long(65, 'A');
  // "." and ".." use a character that is accepted inside "A-b_c.d~e", but alone as a path segment
  // they mean the current or parent directory.
  for (const std::string bad : {std::string(""), std::string("   "), std::string("B0/../x"), std::string("B0?x=1"),
                                std::string("B0#top"), std::string("B0 X"), std::string("B0\x01"),
                                std::string("B0\x7f"), std::string("B0%2F"), std::string("B0\\x"), std::string("."),
                                std::string(".."), std::string("B0\xC3\xA9"), std::string("B0\nX"), too_long}) {
    EXPECT_FALSE(normalize_asin(bad)) << bad;
  }
}

TEST(WebUrl, AcceptsOnlyAbsoluteHttpUrlsWithAHost) {
  for (const char* url : {"https://www.amazon.com/", "http://127.0.0.1:9222", "HTTPS://www.amazon.de/dp/X?q=1",
                          "http://[::1]:9222"}) {
    EXPECT_TRUE(is_web_url(url)) << url;
  }
  for (const char* url : {"", "www.amazon.com", "javascript:alert(1)", "file:///etc/passwd", "https://",
                          "https:///path", "https://a b/", "https://x/\n", "ftp://host/",
                          // a network location without a host, or with an unbalanced bracket
                          "http://:9222", "https://user@/dp/X", "https://[::1/dp/X", "http://127.0.0.1]:9222"}) {
    EXPECT_FALSE(is_web_url(url)) << url;
  }
}

}  // namespace
}  // namespace vorlane::cli
