#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_automation.hpp"
#include "support/fake_clock.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/capture/messages.hpp"
#include "vorlane/amazon_rufus/services/capture/seed_request.hpp"

namespace {

namespace capture = vorlane::amazon_rufus::services::capture;
using capture::extract_tab_id;

struct TabIdCase {
  const char* name;
  std::string url;
  std::string body;
  std::string expected;
};

const std::string kStream = "https://www.amazon.com/rufus/cl/streaming";

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class ExtractTabId : public testing::TestWithParam<TabIdCase> {};

TEST_P(ExtractTabId, Table) {
  const auto& c = GetParam();
  EXPECT_EQ(extract_tab_id(c.url, c.body), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractTabId,
    testing::Values(
        // The URL decides whenever it carries "tabId=", body unseen.
        TabIdCase{"UrlUpToAmpersand", kStream + "?tabId=abc&x=1", R"({"tabId":"T1"})", "abc"},
        TabIdCase{"UrlNotDecoded", kStream + "?tabId=a%20b", "{}", "a%20b"},
        TabIdCase{"UrlFragmentKept", kStream + "?tabId=abc#top", "{}", "abc#top"},
        TabIdCase{"UrlNoParameterBoundary", kStream + "?xtabId=7", "{}", "7"},
        TabIdCase{"UrlEmptyValueWins", kStream + "?tabId=&x=1", R"({"tabId":"T1"})", ""},
        TabIdCase{"UrlEmptyAtEnd", kStream + "?tabId=", R"({"tabId":"T1"})", ""},
        TabIdCase{"UrlFirstOccurrence", kStream + "?tabId=a&tabId=b", "{}", "a"},
        TabIdCase{"UrlInPath", "https://x/tabId=p/q&r", "{}", "p/q"},
        TabIdCase{"UrlMarkerIsCaseSensitive", kStream + "?TabId=abc", R"({"tabId":"T1"})", "T1"},
        // Body: "tabId", then "tab_id" when the first is absent or empty.
        TabIdCase{"BodyTabIdFirst", kStream, R"({"tabId":"T1","tab_id":"T2"})", "T1"},
        TabIdCase{"BodyEmptyStringFallsBack", kStream, R"({"tabId":"","tab_id":"T2"})", "T2"},
        TabIdCase{"BodyZeroFallsBack", kStream, R"({"tabId":0,"tab_id":"T2"})", "T2"},
        TabIdCase{"BodyNullFallsBack", kStream, R"({"tabId":null,"tab_id":"T2"})", "T2"},
        TabIdCase{"BodyFalseFallsBack", kStream, R"({"tabId":false,"tab_id":"T2"})", "T2"},
        TabIdCase{"BodyEmptyArrayFallsBack", kStream, R"({"tabId":[],"tab_id":"T2"})", "T2"},
        TabIdCase{"BodyEmptyObjectFallsBack", kStream, R"({"tabId":{},"tab_id":"T2"})", "T2"},
        TabIdCase{"BodyZeroFractionFallsBack", kStream, R"({"tabId":0.0,"tab_id":"T2"})", "T2"},
        TabIdCase{"BodyZeroAlone", kStream, R"({"tabId":0})", ""},
        TabIdCase{"BodyBothEmpty", kStream, R"({"tabId":"","tab_id":0})", ""},
        TabIdCase{"BodyIntegerDigits", kStream, R"({"tab_id":123})", "123"},
        TabIdCase{"BodyNegativeInteger", kStream, R"({"tabId":-5})", "-5"},
        TabIdCase{"BodyLargestUnsigned", kStream, R"({"tabId":18446744073709551615})", "18446744073709551615"},
        // Beyond 64 bits the number keeps the digits it was sent with.
        TabIdCase{"BodyIntegerBeyond64Bits", kStream, R"({"tabId":123456789012345678901234567890})",
                  "123456789012345678901234567890"},
        TabIdCase{"BodyNegativeBeyond64Bits", kStream, R"({"tab_id":-18446744073709551616})", "-18446744073709551616"},
        TabIdCase{"BodyBigFallbackKeyNotConfusedWithNested", kStream,
                  R"({"x":{"tab_id":1e40},"tabId":"","tab_id":98765432109876543210987})", "98765432109876543210987"},
        TabIdCase{"BodyBigDuplicateLastWins", kStream, R"({"tabId":1e30,"tabId":20000000000000000000000})",
                  "20000000000000000000000"},
        TabIdCase{"BodyStringUnchanged", kStream, R"({"tabId":"  T1 \u00e9"})", "  T1 \xc3\xa9"},
        TabIdCase{"BodyDuplicateKeyLastWins", kStream, R"({"tabId":"a","tabId":"b"})", "b"},
        TabIdCase{"BodyKeyIsCaseSensitive", kStream, R"({"tabid":"T1"})", ""},
        TabIdCase{"BodyOnlyTopLevel", kStream, R"({"data":{"tabId":"T1"}})", ""},
        TabIdCase{"BodyEmptyObject", kStream, "{}", ""},
        // Our textual forms for values that are neither strings nor integers.
        TabIdCase{"BodyFraction", kStream, R"({"tabId":1.5})", "1.5"},
        TabIdCase{"BodyExponentAsWritten", kStream, R"({"tabId":1E3})", "1E3"},
        TabIdCase{"BodyTrue", kStream, R"({"tabId":true})", "true"},
        TabIdCase{"BodyArray", kStream, R"({"tabId":["a", 1]})", R"(["a",1])"},
        TabIdCase{"BodyObject", kStream, R"({"tabId":{"k":"v"}})", R"({"k":"v"})"},
        // Bodies that give no keys.
        TabIdCase{"BodyNotJson", kStream, "tabId: T1", ""},
        TabIdCase{"BodyTrailingGarbage", kStream, R"({"tabId":"T1"} x)", ""},
        TabIdCase{"BodyEmptyText", kStream, "", ""},
        TabIdCase{"BodyArrayTopLevel", kStream, R"([{"tabId":"T1"}])", ""},
        TabIdCase{"BodyStringTopLevel", kStream, R"("T1")", ""},
        TabIdCase{"BodyNumberTopLevel", kStream, "7", ""},
        TabIdCase{"BodyInvalidUtf8", kStream, "{\"tabId\":\"\xff\"}", ""},
        // The whole body is checked, whatever its size: a fault anywhere gives no keys.
        TabIdCase{"BodyInvalidUtf8Elsewhere", kStream, "{\"tabId\":\"T1\",\"x\":\"\xc0\xaf\"}", ""},
        TabIdCase{"BodyEncodedSurrogateElsewhere", kStream, "{\"tabId\":\"T1\",\"x\":\"\xed\xa0\x80\"}", ""},
        TabIdCase{"BodyControlCharacterElsewhere", kStream, "{\"tabId\":\"T1\",\"x\":\"a\x01\"}", ""},
        TabIdCase{"BodyLoneLowSurrogateElsewhere", kStream, R"({"tabId":"T1","x":"\udc00"})", ""},
        TabIdCase{"BodyLoneHighSurrogateElsewhere", kStream, R"({"tabId":"T1","x":"\ud800x"})", ""},
        TabIdCase{"BodyNumberOverflowElsewhere", kStream, R"({"tabId":"T1","x":[1e400]})", ""},
        TabIdCase{"BodyIntegerOverflowElsewhere", kStream, "{\"tabId\":\"T1\",\"x\":" + std::string(400, '9') + "}", ""},
        TabIdCase{"BodyLargestDouble", kStream, R"({"tabId":1.7976931348623157e308})", "1.7976931348623157e308"},
        TabIdCase{"BodyUnderflowIsZero", kStream, R"({"tabId":1e-400,"tab_id":"T2"})", "T2"},
        TabIdCase{"BodyNegativeZero", kStream, R"({"tabId":-0,"tab_id":"T2"})", "T2"},
        TabIdCase{"BodyCommentRefused", kStream, R"({"tabId":"T1"/*c*/})", ""},
        TabIdCase{"BodyTrailingCommaRefused", kStream, R"({"tabId":"T1",})", ""},
        // A NUL outside a string ends the text there; inside one it is a control character.
        TabIdCase{"BodyNulAfterJson", kStream, std::string("{\"tabId\":\"T1\"}\0x}", 17), "T1"},
        TabIdCase{"BodyNulInsideObject", kStream, std::string("{\"tabId\":\"T1\"\0}", 16), ""},
        TabIdCase{"BodyNulInsideString", kStream, std::string("{\"tabId\":\"T\0\"}", 15), ""},
        TabIdCase{"BodyTrailingWhitespace", kStream, "{\"tabId\":\"T1\"} \n\t\r", "T1"},
        TabIdCase{"BodyByteOrderMark", kStream, "\xEF\xBB\xBF{\"tabId\":\"T1\"}", "T1"},
        TabIdCase{"BodyBrokenByteOrderMark", kStream, "\xEF\xBB{\"tabId\":\"T1\"}", ""},
        // Keys are compared decoded, at the top level only, whole.
        TabIdCase{"BodyEscapedKey", kStream, R"({"tab\u0049d":"T1"})", "T1"},
        TabIdCase{"BodyEscapedFallbackKey", kStream, R"({"tabId":"","tab\u005fid":"T2"})", "T2"},
        TabIdCase{"BodyKeyLongerOrShorter", kStream, R"({"tabIdx":"a","tabI":"b","tab_idd":"c","tab_i":"d"})", ""},
        TabIdCase{"BodyLongKeyStartingWithName", kStream, "{\"tabId" + std::string(100000, 'k') + "\":\"a\"}", ""},
        TabIdCase{"BodyNestedKeysIgnored", kStream,
                  R"({"a":[{"tabId":"n"}],"b":{"c":{"tab_id":"m","tabId":"o"}},"tab_id":"top"})", "top"},
        TabIdCase{"BodyDeepNesting", kStream, "{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + ",\"tabId\":\"deep\"}",
                  "deep"},
        TabIdCase{"BodyEscapedValue", kStream, R"({"tabId":"a\"b\\c\/\u4e2d\ud83d\ude00\n"})",
                  "a\"b\\c/\xe4\xb8\xad\xf0\x9f\x98\x80\n"},
        TabIdCase{"BodyObjectThenString", kStream, R"({"tabId":{"a":1},"tabId":"s"})", "s"},
        TabIdCase{"BodyStringThenEmptyArray", kStream, R"({"tabId":"s","tabId":[],"tab_id":"T2"})", "T2"},
        TabIdCase{"BodyNestedArrayId", kStream, R"({"tabId":[[1,{"k":null}]]})", R"([[1,{"k":null}]])"},
        // Long strings anywhere, with escapes or without.
        TabIdCase{"BodyHugeStringBefore", kStream, "{\"pad\":\"" + std::string(3'000'000, 'x') + "\",\"tabId\":\"T1\"}", "T1"},
        TabIdCase{"BodyHugeEscapedStringAfter", kStream,
                  "{\"tab_id\":7,\"pad\":\"" + [] { std::string s; for (int i = 0; i < 200000; ++i) s += "\\n\\u00e9"; return s; }() + "\"}",
                  "7"},
        TabIdCase{"BodyHugeId", kStream, "{\"tabId\":\"" + std::string(2'000'000, 'i') + "\"}", std::string(2'000'000, 'i')},
        TabIdCase{"BodyHugeStringBrokenAtTheEnd", kStream, "{\"tabId\":\"T1\",\"pad\":\"" + std::string(3'000'000, 'x') + "\xff\"}", ""},
        TabIdCase{"BodyHugeStringUnterminated", kStream, "{\"tabId\":\"T1\",\"pad\":\"" + std::string(3'000'000, 'x'), ""},
        // Escapes, pairs and multi-byte characters at every offset of a long value, so some meet any cut in it.
        TabIdCase{"BodyHugeIdOfEveryKindOfCharacter", kStream, "{\"tabId\":\"" + repeated("\\ud83d\\ude00\xc3\xa9\\\\\\\"\\u4e2dx", 30000) + "\"}",
                  repeated("\xf0\x9f\x98\x80\xc3\xa9\\\"\xe4\xb8\xadx", 30000)},
        TabIdCase{"BodyHugeStringLoneSurrogateDeepInside", kStream,
                  "{\"tabId\":\"T1\",\"pad\":\"" + std::string(100000, 'x') + "\\ud83dx" + std::string(100000, 'x') + "\"}", ""},
        TabIdCase{"BodyHugeStringBadEscapeDeepInside", kStream,
                  "{\"tabId\":\"T1\",\"pad\":\"" + std::string(100000, 'x') + "\\x" + std::string(100000, 'x') + "\"}", ""}),
    [](const testing::TestParamInfo<TabIdCase>& info) { return std::string(info.param.name); });


// --- the request observer ---

struct Sent {
  std::string url;
  std::optional<std::string> body;
  std::map<std::string, std::string> headers = {};
};

struct ObserverCase {
  const char* name;
  std::vector<Sent> requests;
  std::string page_current_url;
  std::string asin;
  std::string country;
  // Expected: nothing captured when `captured_url` is empty.
  std::string captured_url;
  std::string body;
  std::string tab_id;
  std::string page_url;
  std::string stored_asin = "B0ABC123";
  std::string stored_country = "US";
};

const std::string kProduct = "https://www.amazon.com/dp/B0ABC123";
const std::string kArgPageUrl = "https://www.amazon.com/dp/B0ABC123?ref=arg";

class SeedObserver : public testing::TestWithParam<ObserverCase> {};

TEST_P(SeedObserver, Table) {
  const auto& c = GetParam();
  vorlane_test::FakeClock clock(50.0, 1'700'000'000'123);
  auto hub = std::make_shared<vorlane_test::FakeHub>();
  auto page = std::make_shared<vorlane_test::FakePage>(hub, c.page_current_url);
  auto captured = std::make_shared<capture::CaptureList>();
  page->on_request(capture::make_seed_observer({
      .target = {.asin = c.asin,
                 .country = c.country,
                 .page_url = kArgPageUrl,
                 .captured = captured},
      .page = page,
      .clock = &clock,
  }));
  for (const auto& r : c.requests) page->emit_request(r.url, r.body, r.headers);

  EXPECT_TRUE(hub->dropped_errors.empty());
  if (c.captured_url.empty()) {
    EXPECT_TRUE(captured->empty());
    return;
  }
  ASSERT_EQ(captured->size(), 1u);
  const auto& record = captured->front();
  EXPECT_EQ(record.request_url, c.captured_url);
  EXPECT_EQ(record.request_body, c.body);
  EXPECT_EQ(record.tab_id, c.tab_id);
  EXPECT_EQ(record.page_url, c.page_url);
  EXPECT_EQ(record.asin, c.stored_asin);
  EXPECT_EQ(record.country, c.stored_country);
  EXPECT_EQ(record.captured_at, 1'700'000'000'123);
}

const std::string kSeed = "https://www.amazon.com/rufus/cl/streaming";

INSTANTIATE_TEST_SUITE_P(
    Cases, SeedObserver,
    testing::Values(
        ObserverCase{"BodyTabId", {{kSeed, R"({"tabId":"T1"})"}}, kProduct, "B0ABC123", "US",
                     kSeed, R"({"tabId":"T1"})", "T1", kProduct},
        ObserverCase{"FirstMatchWins",
                     {{"https://www.amazon.com/other", "{}"},
                      {kSeed + "?n=1", R"({"tabId":"A"})"},
                      {kSeed + "?n=2", R"({"tabId":"B"})"}},
                     kProduct, "B0ABC123", "US", kSeed + "?n=1", R"({"tabId":"A"})", "A", kProduct},
        // Only the path counts: a metrics beacon naming the path in its query or
        // fragment, sent first, is passed over for the real seed.
        ObserverCase{"PathOnlyInQueryOrFragmentIgnored",
                     {{"https://metrics.example/track?u=/rufus/cl/streaming", R"({"tabId":"beacon"})"},
                      {"https://www.amazon.com/x#/rufus/cl/streaming", std::nullopt},
                      {kSeed + "?next=/rufus/cl/streaming", R"({"tabId":"real"})"}},
                     kProduct, "B0ABC123", "US", kSeed + "?next=/rufus/cl/streaming", R"({"tabId":"real"})", "real",
                     kProduct},
        // Whole segments from the path's start: a sibling endpoint or one
        // that merely ends in the path, sent first, is passed over.
        ObserverCase{"OnlyTheWholeSegmentsFromThePathsStartCount",
                     {{"https://www.amazon.com/rufus/cl/streaming-metrics", R"({"tabId":"metrics"})"},
                      {"https://www.amazon.com/a/rufus/cl/streaming", R"({"tabId":"nested"})"},
                      {"https://www.amazon.com/api/rufus/cl/streaming/v2", R"({"tabId":"api"})"},
                      {"https://www.amazon.com/rufus/cl/streamingx/", R"({"tabId":"longer"})"},
                      {kSeed + "/", R"({"tabId":"real"})"}},
                     kProduct, "B0ABC123", "US", kSeed + "/", R"({"tabId":"real"})", "real", kProduct},
        ObserverCase{"AnyHostCounts", {{"https://other.example/rufus/cl/streaming/v2", "x"}}, kProduct,
                     "B0ABC123", "US", "https://other.example/rufus/cl/streaming/v2", "x", "", kProduct},
        ObserverCase{"CapitalRIgnored", {{"https://www.amazon.com/Rufus/cl/streaming", "{}"}}, kProduct,
                     "B0ABC123", "US", "", "", "", ""},
        ObserverCase{"NoBodyGivesBraces", {{kSeed, std::nullopt}}, kProduct, "B0ABC123", "US", kSeed, "{}", "",
                     kProduct},
        ObserverCase{"EmptyBodyGivesBraces", {{kSeed + "?tabId=u1", ""}}, kProduct, "B0ABC123", "US",
                     kSeed + "?tabId=u1", "{}", "u1", kProduct},
        ObserverCase{"EmptyPageUrlFallsBack", {{kSeed, "{}"}}, "", "B0ABC123", "US", kSeed, "{}", "",
                     kArgPageUrl},
        ObserverCase{"IdentifiersTrimmedAndUpperCased", {{kSeed, "{}"}}, kProduct, "  b0abc123\t", " us",
                     kSeed, "{}", "", kProduct, "B0ABC123", "US"},
        ObserverCase{"UnicodeUpperCase", {{kSeed, "{}"}}, kProduct, "\u3000stra\u00dfe ", "de\n", kSeed, "{}",
                     "", kProduct, "STRASSE", "DE"}),
    [](const testing::TestParamInfo<ObserverCase>& info) { return std::string(info.param.name); });

TEST(SeedObserverRecord, KeepsHeadersAndTakesTheTimeLast) {
  // Every read of the request moves time on: the record's time must be the one
  // after all of them.
  class SlowRequest final : public automation::Request {
   public:
    explicit SlowRequest(vorlane_test::FakeClock& clock) : clock_(clock) {}
    std::string url() const override { return tick(), kSeed + "?tabId=7"; }
    std::optional<std::string> post_data() const override { return tick(), std::string(R"({"q":1})"); }
    std::map<std::string, std::string> headers() const override {
      return tick(), std::map<std::string, std::string>{{"content-type", "application/json"}, {"x-a", "1"}};
    }

   private:
    void tick() const { clock_.advance(1.0); }
    vorlane_test::FakeClock& clock_;
  };
  vorlane_test::FakeClock clock(10.0, 5'000);
  auto hub = std::make_shared<vorlane_test::FakeHub>();
  auto page = std::make_shared<vorlane_test::FakePage>(hub, kProduct);
  auto captured = std::make_shared<capture::CaptureList>();
  auto observer = capture::make_seed_observer(
      {.target = {.asin = "a", .country = "us", .page_url = kArgPageUrl, .captured = captured}, .page = page, .clock = &clock});
  SlowRequest request(clock);
  observer(request);
  ASSERT_EQ(captured->size(), 1u);
  const auto& record = captured->front();
  EXPECT_EQ(record.request_headers,
            (std::map<std::string, std::string>{{"content-type", "application/json"}, {"x-a", "1"}}));
  EXPECT_EQ(record.tab_id, "7");
  EXPECT_EQ(record.captured_at, 5'000 + static_cast<std::int64_t>((clock.now() - 10.0) * 1000));
  EXPECT_GE(record.captured_at, 5'000 + 3'000);
}

TEST(SeedObserverRecord, PageGoneFallsBackToPageUrlArgument) {
  auto hub = std::make_shared<vorlane_test::FakeHub>();
  auto captured = std::make_shared<capture::CaptureList>();
  vorlane_test::FakeClock clock;
  auto observer = [&] {
    auto page = std::make_shared<vorlane_test::FakePage>(hub, kProduct);
    return capture::make_seed_observer(
        {.target = {.asin = "a", .country = "us", .page_url = kArgPageUrl, .captured = captured}, .page = page, .clock = &clock});
  }();
  vorlane_test::FakeRequest request(kSeed, std::string("{}"));
  observer(request);
  ASSERT_EQ(captured->size(), 1u);
  EXPECT_EQ(captured->front().page_url, kArgPageUrl);
}

TEST(SeedObserverRecord, BuildErrorLeavesListEmptyAndNextMatchIsTried) {
  auto hub = std::make_shared<vorlane_test::FakeHub>();
  auto page = std::make_shared<vorlane_test::FakePage>(hub, kProduct);
  auto captured = std::make_shared<capture::CaptureList>();
  vorlane_test::FakeClock clock;
  page->on_request(capture::make_seed_observer(
      {.target = {.asin = "a", .country = "us", .page_url = kArgPageUrl, .captured = captured}, .page = page, .clock = &clock}));

  vorlane_test::FakeRequest broken(kSeed + "?n=1", std::string("{}"));
  broken.post_data_error = std::make_exception_ptr(std::runtime_error("body unavailable"));
  // Straight to the handler: the error leaves the observer.
  EXPECT_THROW(page->request_handlers.front()(broken), std::runtime_error);
  EXPECT_TRUE(captured->empty());
  // Through event delivery: dropped there.
  page->emit_request(broken);
  EXPECT_EQ(hub->dropped_errors.size(), 1u);
  EXPECT_TRUE(captured->empty());

  page->emit_request(kSeed + "?n=2", std::string(R"({"tab_id":9})"));
  ASSERT_EQ(captured->size(), 1u);
  EXPECT_EQ(captured->front().request_url, kSeed + "?n=2");
  EXPECT_EQ(captured->front().tab_id, "9");
}

// A seed whose body the browser would not give is remembered (the first one),
// never recorded with an invented body; the operation then fails with the
// body message and that cause.
TEST(SeedObserverRecord, UnreadableBodyIsRememberedAndBecomesTheFailure) {
  auto hub = std::make_shared<vorlane_test::FakeHub>();
  auto page = std::make_shared<vorlane_test::FakePage>(hub, kProduct);
  auto captured = std::make_shared<capture::CaptureList>();
  auto body_failure = std::make_shared<std::exception_ptr>();
  vorlane_test::FakeClock clock;
  page->on_request(capture::make_seed_observer({.target = {.asin = "a",
                                                           .country = "us",
                                                           .page_url = kArgPageUrl,
                                                           .captured = captured,
                                                           .body_failure = body_failure},
                                                .page = page,
                                                .clock = &clock}));
  EXPECT_NO_THROW(capture::throw_if_seed_body_unavailable(body_failure, kArgPageUrl));

  vorlane_test::FakeRequest other_error(kSeed + "?n=0", std::string("{}"));
  other_error.post_data_error = std::make_exception_ptr(std::runtime_error("something else"));
  page->emit_request(other_error);
  EXPECT_FALSE(*body_failure);  // only an unavailable body counts

  for (const char* which : {"first", "second"}) {
    vorlane_test::FakeRequest unreadable(kSeed + "?n=" + which, std::string("{}"));
    unreadable.post_data_error = std::make_exception_ptr(automation::RequestBodyUnavailableError(which));
    page->emit_request(unreadable);
  }
  EXPECT_TRUE(captured->empty());
  try {
    capture::throw_if_seed_body_unavailable(body_failure, kArgPageUrl);
    FAIL() << "no failure";
  } catch (const vorlane::amazon_rufus::domain::SeedRequestNotCapturedError& error) {
    EXPECT_EQ(std::string(error.what()), std::string(capture::kSeedBodyUnavailable) + kArgPageUrl);
    try {
      std::rethrow_if_nested(error);
      FAIL() << "no cause";
    } catch (const automation::RequestBodyUnavailableError& cause) {
      EXPECT_STREQ(cause.what(), "first");
    }
  }
}

TEST(SeedObserverRecord, ObserversOfTwoPagesShareOneList) {
  auto hub = std::make_shared<vorlane_test::FakeHub>();
  auto captured = std::make_shared<capture::CaptureList>();
  vorlane_test::FakeClock clock;
  std::vector<std::shared_ptr<vorlane_test::FakePage>> pages;
  for (const char* url : {"https://www.amazon.com/", "https://www.amazon.com/dp/B0X"}) {
    auto page = std::make_shared<vorlane_test::FakePage>(hub, url);
    page->on_request(capture::make_seed_observer({.target = {.asin = "a",
                                                             .country = "us",
                                                             .page_url = kArgPageUrl,
                                                             .captured = captured},
                                                  .page = page,
                                                  .clock = &clock,
                                                  .check_list_first = true}));
    pages.push_back(page);
  }
  pages[1]->emit_request(kSeed, std::string(R"({"tabId":"second"})"));
  pages[0]->emit_request(kSeed, std::string(R"({"tabId":"first"})"));
  ASSERT_EQ(captured->size(), 1u);
  EXPECT_EQ(captured->front().tab_id, "second");
  EXPECT_EQ(captured->front().page_url, "https://www.amazon.com/dp/B0X");
}

}  // namespace
