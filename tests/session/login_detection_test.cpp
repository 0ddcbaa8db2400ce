#include <gtest/gtest.h>

#include "support/fake_automation.hpp"
#include "vorlane/amazon_rufus/services/session/session.hpp"

namespace session = vorlane::amazon_rufus::services::session;
using vorlane_test::FakeBrowser;
using vorlane_test::FakeContext;
using vorlane_test::FakePage;
using vorlane_test::Json;

namespace {

struct CookieCase {
  const char* label;
  Json cookie;
  const char* marketplace_url;
  bool logged_in;
};

// Every cookie entry is tried alone in a storage state, with a signed-out page
// next to it: only the cookie can make the answer true.
TEST(LoginDetection, CookieMatrix) {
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
    context->storage_state_value = {{"cookies", Json::array({c.cookie})}, {"origins", Json::array()}};
    auto page = context->add_page();
    page->evaluate_result = "Hello, Sign in Account & Lists";

    EXPECT_EQ(session::has_marketplace_login_cookie(*context, c.marketplace_url), c.logged_in);
    EXPECT_EQ(session::is_marketplace_logged_in(*context, context->pages(), c.marketplace_url), c.logged_in);
    // A cookie that proves the login spares the page reads.
    if (c.logged_in) EXPECT_TRUE(page->evaluated.empty());
  }
}

TEST(LoginDetection, OddStorageStatesMeanNoCookieAndThePagesDecide) {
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
    auto page = context->add_page();
    page->evaluate_result = "Hello, Maria";
    EXPECT_FALSE(session::has_marketplace_login_cookie(*context, "https://a.b.c/"));
    EXPECT_TRUE(session::is_marketplace_logged_in(*context, context->pages(), "https://a.b.c/"));
    EXPECT_EQ(page->evaluated.size(), 1u);
  }
}

struct NavCase {
  const char* label;
  Json text;  // what the page's script returns
  bool logged_in;
};

TEST(LoginDetection, NavigationTextOfOnePage) {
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
    auto page = context->add_page();
    page->evaluate_result = c.text;
    EXPECT_EQ(session::is_marketplace_logged_in(*context, context->pages(), "https://www.amazon.com/"), c.logged_in);
    ASSERT_EQ(page->evaluated.size(), 1u);
  }
}

TEST(LoginDetection, ReadsTextContentOfNavToolsAndSwallowsEvaluationFailures) {
  auto browser = std::make_shared<FakeBrowser>();
  auto context = browser->add_context();
  auto page = context->add_page();
  page->evaluate_script = [](const std::string& source) -> Json {
    // The one argument is a function that reads #nav-tools' textContent.
    const bool reads_nav = source.find("() =>") == 0 && source.find("\"#nav-tools\"") != std::string::npos &&
                           source.find("textContent") != std::string::npos;
    return reads_nav ? Json("Hello, Maria") : Json("Sign in");
  };
  EXPECT_EQ(session::read_account_nav_text(*page), "Hello, Maria");

  page->evaluate_error = std::make_exception_ptr(std::runtime_error("Execution context was destroyed"));
  EXPECT_EQ(session::read_account_nav_text(*page), "");
  page->evaluate_error = std::make_exception_ptr(automation::TargetClosedError());
  EXPECT_EQ(session::read_account_nav_text(*page), "");

  auto blind = context->add_page();
  blind->evaluate_available = false;
  EXPECT_EQ(session::read_account_nav_text(*blind), "");
  EXPECT_TRUE(blind->evaluated.empty());
}

TEST(LoginDetection, ThirdOfThreePagesProvesTheLogin) {
  auto browser = std::make_shared<FakeBrowser>();
  auto context = browser->add_context();
  auto signed_out = context->add_page();
  signed_out->evaluate_result = "Hello, Sign in";
  auto no_nav = context->add_page();
  no_nav->evaluate_result = "";
  auto failing = context->add_page();
  failing->evaluate_error = std::make_exception_ptr(std::runtime_error("navigation under way"));
  auto signed_in = context->add_page();
  signed_in->evaluate_result = "Hello, Maria";
  auto after = context->add_page();
  after->evaluate_result = "Hello, Maria";

  EXPECT_TRUE(session::is_marketplace_logged_in(*context, context->pages(), "https://www.amazon.com/"));
  for (const auto& page : {signed_out, no_nav, failing, signed_in}) EXPECT_EQ(page->evaluated.size(), 1u);
  EXPECT_TRUE(after->evaluated.empty());  // decided before it
  EXPECT_EQ(context->storage_state_calls, 1);
}

TEST(LoginDetection, NoPagesAndNoCookieIsSignedOut) {
  auto browser = std::make_shared<FakeBrowser>();
  auto context = browser->add_context();
  EXPECT_FALSE(session::is_marketplace_logged_in(*context, {}, "https://www.amazon.com/"));
}

TEST(LoginDetection, ErrorsOfTheStateAndOfTheUrlReachTheCaller) {
  auto browser = std::make_shared<FakeBrowser>();
  auto context = browser->add_context();
  context->add_page()->evaluate_result = "Hello, Maria";

  EXPECT_THROW(session::is_marketplace_logged_in(*context, context->pages(), "https://[::1/"), std::invalid_argument);
  EXPECT_EQ(context->storage_state_calls, 0);  // split before the browser is asked

  context->close_all();
  EXPECT_THROW(session::is_marketplace_logged_in(*context, context->pages(), "https://www.amazon.com/"),
               automation::TargetClosedError);
}

TEST(LoginDetection, SignedOutMarkersAreLowercasePrecomposedAndInOrder) {
  const auto& markers = session::signed_out_markers();
  ASSERT_EQ(markers.size(), 16u);
  EXPECT_EQ(markers.front(), "sign in");
  EXPECT_EQ(markers[4], "identif\xC3\xAD" "cate");  // U+00ED, one code point
  EXPECT_EQ(markers[7], "iniciar sesi\xC3\xB3n");   // U+00F3
  EXPECT_EQ(markers.back(), "se connecter");
  EXPECT_EQ(session::login_cookie_names(), (std::vector<std::string>{"at-main", "sso-state-main"}));
  EXPECT_FALSE(session::looks_like_signed_out_text(""));
  EXPECT_FALSE(session::looks_like_signed_out_text("Sign in"));  // case-sensitive: the caller lowercases
}

}  // namespace
