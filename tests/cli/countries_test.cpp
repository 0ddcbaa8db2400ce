#include "cli/countries.hpp"

#include <gtest/gtest.h>

namespace vorlane::cli {
namespace {

TEST(Countries, EveryCodeMapsToItsMarketplace) {
  const std::pair<const char*, const char*> table[] = {
      {"US", "amazon.com"},    {"CA", "amazon.ca"},     {"MX", "amazon.com.mx"}, {"BR", "amazon.com.br"},
      {"UK", "amazon.co.uk"},  {"GB", "amazon.co.uk"},  {"DE", "amazon.de"},     {"FR", "amazon.fr"},
      {"IT", "amazon.it"},     {"ES", "amazon.es"},     {"NL", "amazon.nl"},     {"SE", "amazon.se"},
      {"PL", "amazon.pl"},     {"BE", "amazon.com.be"}, {"IE", "amazon.ie"},     {"TR", "amazon.com.tr"},
      {"AE", "amazon.ae"},     {"SA", "amazon.sa"},     {"EG", "amazon.eg"},     {"IN", "amazon.in"},
      {"JP", "amazon.co.jp"},  {"AU", "amazon.com.au"}, {"SG", "amazon.sg"},
  };
  for (const auto& [code, domain] : table) {
    const auto* m = find_marketplace(code);
    ASSERT_NE(m, nullptr) << code;
    EXPECT_EQ(m->domain, domain) << code;
    EXPECT_EQ(marketplace_url(*m), std::string("https://www.") + domain + "/");
    EXPECT_EQ(product_page_url(*m, "B0ABC12345"), std::string("https://www.") + domain + "/dp/B0ABC12345");
    EXPECT_NE(known_country_codes().find(code), std::string::npos) << code;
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
  for (const char* code : {"", "X", "USA", "ZZ", "C A", "U\xC5\x9A", "us/"}) {
    EXPECT_EQ(find_marketplace(code), nullptr) << code;
  }
}

TEST(Asin, AcceptsPathSafeIdentifiersAndRejectsTheRest) {
  const std::pair<const char*, const char*> accepted[] = {
      {"B0ABC12345", "B0ABC12345"}, {" b0abc12345 ", "b0abc12345"}, {"0306406152", "0306406152"},
      {"B0DEMO0001", "B0DEMO0001"}, {"A-b_c.d~e", "A-b_c.d~e"},
  };
  for (const auto& [given, stored] : accepted) {
    const auto value = normalize_asin(given);
    ASSERT_TRUE(value) << given;
    EXPECT_EQ(*value, stored);
  }
  const std::string too_long(65, 'A');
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
