// Login detection, the login page and the storage state against real headless
// Chromium and the imitation marketplace, reached under real marketplace host
// names mapped to loopback.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "automation/automation.hpp"
#include "platform/text.hpp"
#include "support/marketplace_pages.hpp"
#include "support/marketplace_server.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"
#include "vorlane/amazon_rufus/services/login/login.hpp"

namespace services = vorlane::amazon_rufus::services;
namespace login = vorlane::amazon_rufus::services::login;
using nlohmann::json;

namespace {

// A client of the test's own on the same browser, to look at what the service left.
class Inspector {
 public:
  // The loader yields a client, which must be started before it connects. The tests look at the
  // browser's first context; at(0) throws when there is none, which fails the test at once.
  explicit Inspector(const std::string& cdp_url) : client_(automation::default_client_loader()()) {
    client_->start();
    browser_ = client_->connect_over_cdp(automation::CdpEndpoint::parse(cdp_url));
    context_ = browser_->contexts().at(0);
  }
  // Stopping the client ends this connection and leaves the browser running, so the service and
  // later inspectors can still connect to it.
  ~Inspector() { client_->stop(); }

  automation::BrowserContext& context() { return *context_; }
  std::vector<automation::PagePtr> pages() { return context_->pages(); }
  // Hands out the tab that is already open, if any, so a test can prepare the very tab the service
  // will find first.
  automation::PagePtr first_page() {
    auto open = pages();
    return open.empty() ? context_->new_page() : open.front();
  }

 private:
  // Declared first and so destroyed last: the context and browser handles are released before the
  // client they came from.
  std::unique_ptr<automation::Client> client_;
  automation::BrowserPtr browser_;
  automation::BrowserContextPtr context_;
};

// Returns a pointer into the given state, so the state must outlive it; null means that no cookie
// has the name. With several of the same name the first one wins, whatever its domain.
const json* find_cookie(const json& state, const std::string& name) {
  for (const auto& cookie : state.at("cookies")) {
    if (cookie.value("name", "") == name) return &cookie;
  }
  return nullptr;
}

// The origin is compared as a whole string, scheme and any port included. The result points into
// the state, as with the cookies above.
const json* find_origin(const json& state, const std::string& origin) {
  for (const auto& entry : state.at("origins")) {
    if (entry.value("origin", "") == origin) return &entry;
  }
  return nullptr;
}

// Members are destroyed in reverse order: the service goes first, then the browser, and the server
// last, so pages keep their server as long as the browser exists.
class LoginEndToEnd : public ::testing::Test {
 protected:
  std::string marketplace(const std::string& path = "/") const { return server.origin("www.amazon.com") + path; }

  vorlane_test::MarketplaceServer server;
  vorlane_test::TestBrowser browser;
  services::BrowserAttachService service;
};

TEST_F(LoginEndToEnd, LoginCookieOnTheParentDomainIsDetectedThroughTheRealStorageState) {
  // Visiting this path is what sets the cookie, so the state returned by the same call must have
  // been read after the navigation.
  const json state =
      service.capture_storage_state({.marketplace_url = marketplace("/test/set-login"), .cdp_url = browser.cdp_url()});
  const json* cookie = find_cookie(state, "at-main");
  ASSERT_NE(cookie, nullptr) << state.dump();
  EXPECT_EQ(cookie->at("domain"), ".amazon.com");
  EXPECT_TRUE(login::storage_state_has_login_cookie(state, "www.amazon.com"));

  Inspector inspector(browser.cdp_url());
  EXPECT_TRUE(login::has_marketplace_login_cookie(inspector.context(), marketplace("/gp/help")));
  // With no pages passed, the cookie alone must decide. Its domain .amazon.com covers
  // smile.amazon.com as well as the host that set it.
  EXPECT_TRUE(login::is_marketplace_logged_in(inspector.context(), {}, server.origin("smile.amazon.com") + "/"));
  // Another marketplace's host is not covered by .amazon.com.
  EXPECT_FALSE(login::has_marketplace_login_cookie(inspector.context(), server.origin("www.amazon.co.jp") + "/"));
}

TEST_F(LoginEndToEnd, SignedOutAndSignedInNavigationText) {
  Inspector inspector(browser.cdp_url());
  auto signed_out = inspector.first_page();
  signed_out->goto_url(marketplace("/"));
  // Trimmed because the element's text content can carry the white space of the page's markup.
  EXPECT_EQ(platform::trim_whitespace(login::read_account_nav_text(*signed_out)), vorlane_test::kSignedOutNav);
  EXPECT_FALSE(login::is_marketplace_logged_in(inspector.context(), {signed_out}, marketplace()));

  auto no_nav = inspector.context().new_page();
  no_nav->goto_url(marketplace("/?no_nav=1"));
  EXPECT_EQ(login::read_account_nav_text(*no_nav), "");

  auto signed_in = inspector.context().new_page();
  signed_in->goto_url(marketplace("/?nav=Hallo%2C%20Jonas%20Konto%20und%20Listen"));
  // Two tabs that prove nothing stand before the one that does. The check after it leaves that tab
  // out and turns false, so no cookie had a part in the answer.
  EXPECT_TRUE(login::is_marketplace_logged_in(inspector.context(), {signed_out, no_nav, signed_in}, marketplace()));
  EXPECT_FALSE(login::is_marketplace_logged_in(inspector.context(), {signed_out, no_nav}, marketplace()));
}

TEST_F(LoginEndToEnd, LoginPageOpensInANewFrontTabThatStaysOpen) {
  std::string before_url;
  std::size_t before_count = 0;
  {
    // The inner scope ends this connection before the service makes its own, and the tab count and
    // address are kept for comparison afterwards.
    Inspector inspector(browser.cdp_url());
    auto first = inspector.first_page();
    first->goto_url(server.origin("www.example.org") + "/blank");
    before_url = first->url();
    before_count = inspector.pages().size();
  }

  service.open_marketplace_for_login({.marketplace_url = marketplace("/ap/signin"), .cdp_url = browser.cdp_url()});
  ASSERT_NE(service.current_page, nullptr);
  EXPECT_EQ(service.current_page->url(), marketplace("/ap/signin"));

  Inspector inspector(browser.cdp_url());
  const auto pages = inspector.pages();
  ASSERT_EQ(pages.size(), before_count + 1);
  // Tabs are told apart by their address, so the check does not depend on the order in which the
  // browser lists them.
  automation::PagePtr login, person;
  for (const auto& page : pages) {
    if (page->url() == marketplace("/ap/signin")) login = page;
    if (page->url() == before_url) person = page;
  }
  ASSERT_NE(login, nullptr);
  ASSERT_NE(person, nullptr);  // the person's tab is still there, untouched
  // The browser reports the front tab as visible and the one behind it as hidden, which shows that
  // the login tab was really brought forward.
  EXPECT_EQ(login->evaluate("() => document.visibilityState"), "visible");
  EXPECT_EQ(person->evaluate("() => document.visibilityState"), "hidden");
  EXPECT_EQ(server.requests_with_path_prefix("/ap/signin").size(), 1u);
}

TEST_F(LoginEndToEnd, StorageStateReusesTheFirstTabAndHoldsOtherSitesAndLocalStorage) {
  const std::string other_site = server.origin("www.example.org");
  std::size_t before_count = 0;
  {
    Inspector inspector(browser.cdp_url());
    auto first = inspector.first_page();
    // The query decodes to "other-site=1; Path=/; Secure; SameSite=None". It names no Domain, so
    // the cookie belongs to that host alone and is later listed without a leading dot.
    first->goto_url(other_site + "/cookies?set=other-site%3D1%3B%20Path%3D%2F%3B%20Secure%3B%20SameSite%3DNone");
    before_count = inspector.pages().size();
  }

  const json state = service.capture_storage_state({.marketplace_url = marketplace("/"), .cdp_url = browser.cdp_url()});

  const json* other = find_cookie(state, "other-site");
  ASSERT_NE(other, nullptr) << state.dump();
  EXPECT_EQ(other->at("domain"), "www.example.org");
  const json* origin = find_origin(state, server.origin("www.amazon.com"));
  ASSERT_NE(origin, nullptr) << state.dump();
  bool stored = false;
  for (const auto& item : origin->at("localStorage")) {
    // The imitation page stores its own origin as the value, so a match shows that the entry was
    // written under the marketplace's host name.
    stored = stored || (item.at("name") == "vorlane-test-origin" && item.at("value") == server.origin("www.amazon.com"));
  }
  EXPECT_TRUE(stored) << origin->dump();
  EXPECT_FALSE(login::storage_state_has_login_cookie(state, "www.amazon.com"));

  Inspector inspector(browser.cdp_url());
  const auto pages = inspector.pages();
  EXPECT_EQ(pages.size(), before_count);  // no tab added
  ASSERT_FALSE(pages.empty());
  // The tab that showed the other site has been taken to the marketplace, and the other site's
  // cookie is in the state all the same.
  EXPECT_EQ(pages.front()->url(), marketplace("/"));
  ASSERT_NE(service.current_page, nullptr);
  EXPECT_EQ(service.current_page->url(), marketplace("/"));
}

}  // namespace
