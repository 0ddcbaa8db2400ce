/*
 * Decides with fakes whether a browser context counts as logged in to a marketplace. A test gives
 * a fake context a storage state and pages with a canned navigation text, then asks the login
 * functions for their verdict. The cookies come first; without a login cookie the pages on the
 * marketplace host are read in order until one shows a text with no signed-out marker. The tests
 * check the answer and also what the fakes recorded: which pages were evaluated, how often the
 * state was fetched and with which time limits. The tables build a fresh browser for each row, so
 * rows share no state.
 */
#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "platform/url.hpp"
#include "support/fake_automation.hpp"
#include "support/fake_clock.hpp"
#include "vorlane/amazon_rufus/services/login/login.hpp"

namespace login = vorlane::amazon_rufus::services::login;
using vorlane_test::FakeBrowser;
using vorlane_test::FakeContext;
using vorlane_test::FakePage;
using vorlane_test::Json;

namespace {

// The cookie is free-form Json and not a typed record, so a row can leave a field out, give it the
// wrong type or replace the whole entry by a string.
struct CookieCase {
  const char* label;
  Json cookie;
  const char* marketplace_url;
  bool logged_in;
};

// Every cookie entry is tried alone in a storage state, with a signed-out page
// next to it: only the cookie can make the answer true.
TEST(LoginDetection, CookieMatrix) {
  // Leading dots of the domain are dropped, then the host must equal it or end in a dot plus the
  // domain. For "b.c" the host "a.b.c" ends in ".b.c" and matches, while "ab.c" ends in the same
  // letters without the dot and does not. Names and domains are compared trimmed and in lower
  // case, so "SSO-STATE-MAIN " still counts. A URL without "//" has no host, so even an equal
  // domain fails.
  const std::vector<CookieCase> cases = {
      {"parent domain with dot", {{"name", "at-main"}, {"domain", ".b.c"}}, "https://a.b.c/", true},
      {"parent domain without dot", {{"name", "at-main"}, {"domain", "b.c"}}, "https://a.b.c/", true},
      {"several leading dots", {{"name", "at-main"}, {"domain", "..b.c"}}, "https://a.b.c/", true},
      {"host itself", {{"name", "at-main"}, {"domain", "a.b.c"}}, "https://a.b.c/x?y#z", true},
      {"last label only, no public-suffix rule", {{"name", "at-main"}, {"domain", "c"}}, "https://a.b.c/", true},
      {"sibling host", {{"name", "at-main"}, {"domain", "x.b.c"}}, "https://a.b.c/", false},
      {"host merely ends alike", {{"name", "at-main"}, {"domain", "b.c"}}, "https://ab.c/", false},
      {"label merely ends alike", {{"name", "at-main"}, {"domain", "ab.c"}}, "https://a.b.c/", false},
      {"label merely ends alike 2", {{"name", "at-main"}, {"domain", "bb.c"}}, "https://a.b.c/", false},
      {"other parent", {{"name", "at-main"}, {"domain", ".b.d"}}, "https://a.b.c/", false},
      {"deeper than host", {{"name", "at-main"}, {"domain", "z.a.b.c"}}, "https://a.b.c/", false},
      {"capitals and spaces", {{"name", "SSO-STATE-MAIN "}, {"domain", " B.C"}}, "https://b.c/", true},
      {"host in capitals, userinfo and port",
       {{"name", "at-main"}, {"domain", ".amazon.co.jp"}},
       "https://me@WWW.Amazon.CO.JP:8443/gp",
       true},
      {"empty domain", {{"name", "at-main"}, {"domain", ""}}, "https://a.b.c/", false},
      {"dots only", {{"name", "at-main"}, {"domain", ".."}}, "https://a.b.c/", false},
      {"missing domain", {{"name", "at-main"}}, "https://a.b.c/", false},
      {"null domain", {{"name", "at-main"}, {"domain", nullptr}}, "https://a.b.c/", false},
      {"false domain", {{"name", "at-main"}, {"domain", false}}, "https://a.b.c/", false},
      {"other cookie name", {{"name", "session-id"}, {"domain", ".b.c"}}, "https://a.b.c/", false},
      {"name as number", {{"name", 5}, {"domain", ".b.c"}}, "https://a.b.c/", false},
      {"missing name", {{"domain", ".b.c"}}, "https://a.b.c/", false},
      {"bare host name, no //", {{"name", "at-main"}, {"domain", "a.b.c"}}, "a.b.c/", false},
      {"entry not a mapping", "at-main", "https://a.b.c/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto browser = std::make_shared<FakeBrowser>();
    auto context = browser->add_context();
    // The entry is wrapped in the list a real storage state has, so a malformed row tests the
    // handling of one entry and not that of the list around it.
    context->storage_state_value = {{"cookies", Json::array({c.cookie})}, {"origins", Json::array()}};
    auto page = context->add_page(c.marketplace_url);
    // This greeting contains the marker "sign in" once lowercased, so the page can never supply
    // the login that a failing cookie match missed.
    page->evaluate_result = "Hello, Sign in Account & Lists";

    // The cookie check alone and the whole decision must agree: with a signed-out page beside it,
    // the second call can be true through the cookie alone.
    EXPECT_EQ(login::has_marketplace_login_cookie(*context, c.marketplace_url), c.logged_in);
    EXPECT_EQ(login::is_marketplace_logged_in(*context, context->pages(), c.marketplace_url), c.logged_in);
    // A cookie that proves the login spares the page reads.
    if (c.logged_in) EXPECT_TRUE(page->evaluated.empty());
  }
}

TEST(LoginDetection, OddStorageStatesMeanNoCookieAndThePagesDecide) {
  // None of these shapes may throw. The last one holds a single cookie mapping where a list
  // belongs; its name and domain would match the host, yet it must not be taken for a cookie.
  const std::vector<Json> states = {
      Json::array(),
      Json("text"),
      Json::object(),
      {{"cookies", nullptr}},
      {{"cookies", "at-main"}},
      {{"cookies", {{"name", "at-main"}, {"domain", "a.b.c"}}}},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.dump());
    auto browser = std::make_shared<FakeBrowser>();
    auto context = browser->add_context();
    context->storage_state_value = state;
    auto page = context->add_page("https://a.b.c/");
    // A greeting without any signed-out marker, so the true answer below can come from the page
    // once the state has yielded nothing.
    page->evaluate_result = "Hello, Maria";
    EXPECT_FALSE(login::has_marketplace_login_cookie(*context, "https://a.b.c/"));
    EXPECT_TRUE(login::is_marketplace_logged_in(*context, context->pages(), "https://a.b.c/"));
    // One read in total: the cookie check leaves the pages alone, and the full decision asks this
    // page once.
    EXPECT_EQ(page->evaluated.size(), 1u);
  }
}

// The text is Json because a page script can return something other than a string, such as null,
// false or a number.
struct NavCase {
  const char* label;
  Json text;  // what the page's script returns
  bool logged_in;
};

TEST(LoginDetection, NavigationTextOfOnePage) {
  // A text proves a login when it is not empty and, lowercased, contains no marker as a substring.
  // "xxSIGNINyy" is therefore signed out, although the marker is no separate word. "Sign\nin" does
  // not contain "sign in" with its space, so that row counts as signed in, until "Login" in the
  // next row matches another marker. White space alone is not empty and passes; null and false
  // become empty text, while 42 becomes "42".
  const std::vector<NavCase> cases = {
      {"English signed out", "Hello, Sign in Account & Lists", false},
      {"English signed in", "Hello, Maria Account & Lists", true},
      {"German signed out", "Hallo, Anmelden Konto und Listen", false},
      {"German signed in", "Hallo, Jonas Konto und Listen", true},
      {"Spanish capitals, full case mapping", "Hola, IDENTIFÍCATE Cuenta y Listas", false},
      {"Spanish iniciar sesión", "Hola, Iniciar sesión", false},
      {"Japanese サインイン", "こんにちは, サインイン アカウント&リスト", false},
      {"Japanese ログイン", "ログイン", false},
      {"Japanese signed in", "こんにちは, 太郎さん アカウント&リスト", true},
      {"Chinese 登录", "您好，登录 账户和列表", false},
      {"Chinese 登入", "登入", false},
      {"Chinese signed in", "您好，小明 账户和列表", true},
      {"French", "Bonjour, Se connecter", false},
      {"marker glued to other words", "xxSIGNINyy", false},
      {"line break inside sign in", "Hello, Sign\nin Account & Lists", true},
      {"line break, yet another marker", "Hello, Sign\nin or Login", false},
      {"white space only passes the emptiness test", " \n\t ", true},
      {"Unicode white space only", "\u3000\u00A0", true},
      {"signed in, padded", "  Hello, Maria  ", true},
      {"no element: empty text is skipped", "", false},
      {"undefined result", nullptr, false},
      {"false result", false, false},
      {"number result in its text form", 42, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto browser = std::make_shared<FakeBrowser>();
    auto context = browser->add_context();
    // The page is on the marketplace host but at another path, which has no bearing on whether it
    // is read.
    auto page = context->add_page("https://www.amazon.com/gp/help");
    page->evaluate_result = c.text;
    EXPECT_EQ(login::is_marketplace_logged_in(*context, context->pages(), "https://www.amazon.com/"), c.logged_in);
    // Also holds for the rows that expect false: the page was asked and its text rejected, not
    // skipped because of its address.
    ASSERT_EQ(page->evaluated.size(), 1u);
  }
}

TEST(LoginDetection, ReadsTextContentOfNavToolsAndSwallowsEvaluationFailures) {
  auto browser = std::make_shared<FakeBrowser>();
  auto context = browser->add_context();
  auto page = context->add_page();
  // The fake answers according to the script it receives. A changed script that no longer reads
  // the expected element gets "Sign in" back and fails the comparison below.
  page->evaluate_script = [](const std::string& source) -> Json {
    // The one argument is a function that reads #nav-tools' textContent.
    const bool reads_nav = source.find("() =>") == 0 && source.find("\"#nav-tools\"") != std::string::npos &&
                           source.find("textContent") != std::string::npos;
    return reads_nav ? Json("Hello, Maria") : Json("Sign in");
  };
  EXPECT_EQ(login::read_account_nav_text(*page), "Hello, Maria");

  // The script hook stays set, but the error now takes its place. A page that navigates or closes
  // during the read is ordinary, so both kinds of failure give an empty text, which proves
  // nothing.
  page->evaluate_error = std::make_exception_ptr(std::runtime_error("Execution context was destroyed"));
  EXPECT_EQ(login::read_account_nav_text(*page), "");
  page->evaluate_error = std::make_exception_ptr(automation::TargetClosedError());
  EXPECT_EQ(login::read_account_nav_text(*page), "");

  auto blind = context->add_page();
  // A page that offers no evaluation at all gives the same empty text, and the empty record shows
  // that no attempt was made.
  blind->evaluate_available = false;
  EXPECT_EQ(login::read_account_nav_text(*blind), "");
  EXPECT_TRUE(blind->evaluated.empty());
}

TEST(LoginDetection, ThirdOfThreePagesProvesTheLogin) {
  auto browser = std::make_shared<FakeBrowser>();
  auto context = browser->add_context();
  const std::string on_marketplace = "https://www.amazon.com/";
  // The pages ahead of the deciding one each fail in their own way: a marker in the text, an empty
  // text and an evaluation that throws. None of them may end the search, since a later tab can
  // still prove the login.
  auto signed_out = context->add_page(on_marketplace);
  signed_out->evaluate_result = "Hello, Sign in";
  auto no_nav = context->add_page(on_marketplace);
  no_nav->evaluate_result = "";
  auto failing = context->add_page(on_marketplace);
  failing->evaluate_error = std::make_exception_ptr(std::runtime_error("navigation under way"));
  auto signed_in = context->add_page(on_marketplace);
  signed_in->evaluate_result = "Hello, Maria";
  // Greets a name as well, so only the untouched record can show that the search stopped at the
  // page before it.
  auto after = context->add_page(on_marketplace);
  after->evaluate_result = "Hello, Maria";

  EXPECT_TRUE(login::is_marketplace_logged_in(*context, context->pages(), "https://www.amazon.com/"));
  for (const auto& page : {signed_out, no_nav, failing, signed_in}) EXPECT_EQ(page->evaluated.size(), 1u);
  EXPECT_TRUE(after->evaluated.empty());  // decided before it
  // The storage state is fetched once for the whole decision, however many pages follow.
  EXPECT_EQ(context->storage_state_calls, 1);
}

// Each read may take the tab limit, never past the end of the detection: a
// read that used up time leaves the next ones only the rest (at least 1 ms).
TEST(LoginDetection, ReadsShareTheDetectionsEndAndEachHasTheTabLimit) {
  // The clock starts at 100 s and the detection must end at 101 s, so all reads together have 1000
  // ms.
  vorlane_test::FakeClock clock(100.0);
  auto browser = std::make_shared<FakeBrowser>();
  auto context = browser->add_context();
  std::vector<std::shared_ptr<FakePage>> pages;
  // Seconds each read uses up, 1.1 in all, so the last page is reached after the end has passed.
  for (double cost : {0.2, 0.5, 0.4, 0.0}) {
    auto page = context->add_page("https://www.amazon.com/");
    // The cost is captured by value because the loop variable is gone when the script runs; the
    // clock is shared by reference so that one read's delay shortens the time of the next.
    page->evaluate_script = [&clock, cost](const std::string&) {
      clock.advance(cost);
      // A signed-out text keeps the search going, so that all four pages are read and record a
      // limit.
      return Json("Hello, Sign in");
    };
    pages.push_back(page);
  }
  EXPECT_FALSE(login::is_marketplace_logged_in(*context, context->pages(), "https://www.amazon.com/",
                                                 {.clock = &clock, .until = platform::Seconds(101.0), .per_tab = std::chrono::milliseconds(500)}));
  // Fetching the storage state is held to the same per-tab limit: 1000 ms are left, capped to 500.
  EXPECT_EQ(context->storage_state_timeouts, std::vector<double>{500});
  std::vector<double> limits;
  for (const auto& page : pages) limits.push_back(page->evaluate_timeouts.at(0));
  // Each limit is the smaller of 500 ms and the time left, but at least 1 ms. The reads start with
  // 1000, 800, 300 and -100 ms left, which gives 500, 500, 300 and 1.
  EXPECT_NEAR(limits[0], 500, 1e-6);
  EXPECT_NEAR(limits[1], 500, 1e-6);
  EXPECT_NEAR(limits[2], 300, 1e-6);
  EXPECT_NEAR(limits[3], 1, 1e-6);
  // Without limits the client's own apply.
  EXPECT_FALSE(login::is_marketplace_logged_in(*context, context->pages(), "https://www.amazon.com/"));
  // This is the second read of the same page, now without limits: 0 is what the fake records when
  // no limit was passed on.
  EXPECT_EQ(pages[0]->evaluate_timeouts.at(1), 0);
}

TEST(LoginDetection, NoPagesAndNoCookieIsSignedOut) {
  auto browser = std::make_shared<FakeBrowser>();
  auto context = browser->add_context();
  EXPECT_FALSE(login::is_marketplace_logged_in(*context, {}, "https://www.amazon.com/"));
}

TEST(LoginDetection, ErrorsOfTheStateAndOfTheUrlReachTheCaller) {
  auto browser = std::make_shared<FakeBrowser>();
  auto context = browser->add_context();
  context->add_page("https://www.amazon.com/")->evaluate_result = "Hello, Maria";

  // An unclosed bracket makes the marketplace URL unsplittable. That is the caller's mistake and
  // is thrown, whereas an open tab with the same address is merely passed over.
  EXPECT_THROW(login::is_marketplace_logged_in(*context, context->pages(), "https://[::1/"), std::invalid_argument);
  EXPECT_EQ(context->storage_state_calls, 0);  // split before the browser is asked

  // With the context closed, fetching the state throws. The error must reach the caller and not
  // turn into "signed out", even though a page greeting a name had been opened.
  context->close_all();
  EXPECT_THROW(login::is_marketplace_logged_in(*context, context->pages(), "https://www.amazon.com/"),
               automation::TargetClosedError);
}

// One flag serves for both expectations: whether the page is asked for its text and whether the
// login is proven.
struct HostCase {
  const char* label;
  const char* page_url;
  const char* marketplace_url;
  bool read;
};

// A page greeting a name proves the login only when it is on the marketplace
// host or below it; a page elsewhere is not even asked for its text.
TEST(LoginDetection, OnlyPagesOnTheMarketplaceHostAreRead) {
  const std::vector<HostCase> cases = {
      {"the host itself", "https://www.amazon.com/gp/help", "https://www.amazon.com/", true},
      {"below the host", "https://m.www.amazon.com/", "https://www.amazon.com/", true},
      {"capitals, user information, another port", "https://me@WWW.Amazon.COM:8443/x", "https://www.amazon.com/",
       true},
      {"another marketplace", "https://www.amazon.de/", "https://www.amazon.com/", false},
      {"a longer marketplace domain", "https://www.amazon.com.br/", "https://www.amazon.com/", false},
      {"a news site", "https://news.example/amazon", "https://www.amazon.com/", false},
      {"the parent domain", "https://amazon.com/", "https://www.amazon.com/", false},
      {"a label merely ending alike", "https://xwww.amazon.com/", "https://www.amazon.com/", false},
      {"the host as user information", "https://www.amazon.com@news.example/", "https://www.amazon.com/", false},
      {"the host as a prefix", "https://www.amazon.com.news.example/", "https://www.amazon.com/", false},
      {"blank tab", "about:blank", "https://www.amazon.com/", false},
      {"data address", "data:text/html,<div id=nav-tools>Maria</div>", "https://www.amazon.com/", false},
      {"unsplittable address", "https://[::1/", "https://www.amazon.com/", false},
      {"marketplace without a host", "https://www.amazon.com/", "www.amazon.com/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto browser = std::make_shared<FakeBrowser>();
    auto context = browser->add_context();
    auto page = context->add_page(c.page_url);
    // Every page greets a name, so a false answer can only come from the page's address.
    page->evaluate_result = "Hello, Maria Account & Lists";
    EXPECT_EQ(login::is_marketplace_logged_in(*context, context->pages(), c.marketplace_url), c.read);
    EXPECT_EQ(page->evaluated.size(), c.read ? 1u : 0u);
  }
}

struct MarketplaceCase {
  const char* marketplace_url;
  const char* signed_out;
  const char* signed_in;
};

// What each marketplace's navigation bar shows a visitor and a logged-in person.
TEST(LoginDetection, SignedOutGreetingOfEachMarketplace) {
  // The signed-in text repeats the greeting and the menu words of the signed-out one, so a marker
  // may match only the request to sign in. Text is compared in lower case, which the row in
  // capitals relies on, and one marketplace can show more than one language, as the two rows for
  // amazon.ae do.
  const std::vector<MarketplaceCase> cases = {
      {"https://www.amazon.fr/", "Bonjour, Identifiez-vous Compte et listes", "Bonjour, Camille Compte et listes"},
      {"https://www.amazon.it/", "Ciao, accedi Account e liste", "Ciao, Giulia Account e liste"},
      {"https://www.amazon.it/", "CIAO, ACCEDI", "Ciao, Giulia"},
      {"https://www.amazon.nl/", "Hallo, inloggen Account en lijsten", "Hallo, Daan Account en lijsten"},
      {"https://www.amazon.pl/", "Witamy, zaloguj si\u0119 Konto i listy", "Witamy, Ania Konto i listy"},
      {"https://www.amazon.com.tr/", "Merhaba, Giri\u015F yap\u0131n Hesap ve Listeler",
       "Merhaba, Ceyda Hesap ve Listeler"},
      {"https://www.amazon.com.br/", "Ol\u00E1, fa\u00E7a seu login Contas e Listas", "Ol\u00E1, Ana Contas e Listas"},
      {"https://www.amazon.ae/", "Hello, sign in Account & Lists", "Hello, Omar Account & Lists"},
      {"https://www.amazon.ae/", "\u0645\u0631\u062D\u0628\u0627\u064B\u060C \u062A\u0633\u062C\u064A\u0644 "
                                 "\u0627\u0644\u062F\u062E\u0648\u0644",
       "\u0645\u0631\u062D\u0628\u0627\u064B\u060C \u0639\u0645\u0631"},
      {"https://www.amazon.sa/", "\u0645\u0631\u062D\u0628\u064B\u0627\u060C \u062A\u0633\u062C\u064A\u0644 "
                                 "\u0627\u0644\u062F\u062E\u0648\u0644",
       "\u0645\u0631\u062D\u0628\u064B\u0627\u060C \u0633\u0627\u0631\u0629"},
      {"https://www.amazon.eg/", "\u0645\u0631\u062D\u0628\u0627\u064B\u060C \u062A\u0633\u062C\u064A\u0644 "
                                 "\u0627\u0644\u062F\u062E\u0648\u0644",
       "\u0645\u0631\u062D\u0628\u0627\u064B\u060C \u0645\u062D\u0645\u062F"},
  };
  for (const auto& c : cases) {
    // Both directions matter: a missing marker would report a visitor as logged in, and a marker
    // that is too broad would report a person as signed out.
    for (const bool signed_in : {false, true}) {
      const char* text = signed_in ? c.signed_in : c.signed_out;
      SCOPED_TRACE(std::string(c.marketplace_url) + " " + text);
      auto browser = std::make_shared<FakeBrowser>();
      auto context = browser->add_context();
      context->add_page(c.marketplace_url)->evaluate_result = text;
      EXPECT_EQ(login::is_marketplace_logged_in(*context, context->pages(), c.marketplace_url), signed_in);
    }
  }
}

// The token cookie of a marketplace outside amazon.com, on its own domain;
// the cookies a signed-out visit already leaves do not count.
TEST(LoginDetection, LoginCookieOfEachMarketplace) {
  const std::vector<CookieCase> cases = {
      {"amazon.it", {{"name", "at-acbit"}, {"domain", ".amazon.it"}}, "https://www.amazon.it/", true},
      {"amazon.nl", {{"name", "at-acbnl"}, {"domain", ".amazon.nl"}}, "https://www.amazon.nl/", true},
      {"amazon.com.tr", {{"name", "at-acbtr"}, {"domain", ".amazon.com.tr"}}, "https://www.amazon.com.tr/", true},
      {"amazon.com.br", {{"name", "at-acbbr"}, {"domain", ".amazon.com.br"}}, "https://www.amazon.com.br/", true},
      {"amazon.ae", {{"name", "at-acbae"}, {"domain", ".amazon.ae"}}, "https://www.amazon.ae/", true},
      {"amazon.sa", {{"name", "at-acbsa"}, {"domain", ".amazon.sa"}}, "https://www.amazon.sa/", true},
      {"amazon.eg", {{"name", "AT-ACBEG "}, {"domain", " .Amazon.EG"}}, "https://www.amazon.eg/", true},
      {"another marketplace's cookie", {{"name", "at-acbit"}, {"domain", ".amazon.it"}}, "https://www.amazon.nl/",
       false},
      {"visitor cookie", {{"name", "ubid-acbit"}, {"domain", ".amazon.it"}}, "https://www.amazon.it/", false},
      {"session cookie", {{"name", "sess-at-acbit"}, {"domain", ".amazon.it"}}, "https://www.amazon.it/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json state = {{"cookies", Json::array({c.cookie})}};
    // The state and the host are passed in directly, so no browser or page text takes part in this
    // check.
    EXPECT_EQ(login::storage_state_has_login_cookie(state, platform::url_host(platform::split_url(c.marketplace_url))),
              c.logged_in);
  }
}

TEST(LoginDetection, SignedOutMarkersAreLowercasePrecomposedAndInOrder) {
  const auto& markers = login::signed_out_markers();
  // Count and positions are pinned, so adding, removing or moving a marker in this list has to be
  // repeated here.
  ASSERT_EQ(markers.size(), 16u);
  EXPECT_EQ(markers.front(), "sign in");
  // The literal is split because "c" and "a" are hexadecimal digits and would otherwise be read as
  // part of the \xAD escape. The "n" after \xB3 below is none, so that literal needs no split.
  EXPECT_EQ(markers[4], "identif\xC3\xAD" "cate");  // U+00ED, one code point
  EXPECT_EQ(markers[7], "iniciar sesi\xC3\xB3n");   // U+00F3
  EXPECT_EQ(markers.back(), "se connecter");
  EXPECT_EQ(login::login_cookie_names(), (std::vector<std::string>{"at-main", "sso-state-main"}));
  // Empty text is not called signed out here, so a caller must skip it first, or a page without a
  // navigation bar would pass for a login.
  EXPECT_FALSE(login::looks_like_signed_out_text(""));
  EXPECT_FALSE(login::looks_like_signed_out_text("Sign in"));  // case-sensitive: the caller lowercases
  // The added ones are in normalised form too, or they could never match.
  for (const auto* names : {&login::marketplace_signed_out_markers(), &login::marketplace_login_cookie_names()}) {
    for (const auto& name : *names) EXPECT_EQ(platform::normalize(name), name);
  }
}

}  // namespace
