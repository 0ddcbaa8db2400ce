#include <gtest/gtest.h>

#include <string>

#include "vorlane/amazon_rufus/services/capture/seed_request.hpp"

namespace {

using vorlane::amazon_rufus::services::capture::extract_tab_id;

struct TabIdCase {
  const char* name;
  std::string url;
  std::string body;
  std::string expected;
};

const std::string kStream = "https://www.amazon.com/rufus/cl/streaming";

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
        TabIdCase{"BodyStringUnchanged", kStream, R"({"tabId":"  T1 \u00e9"})", "  T1 \xc3\xa9"},
        TabIdCase{"BodyDuplicateKeyLastWins", kStream, R"({"tabId":"a","tabId":"b"})", "b"},
        TabIdCase{"BodyKeyIsCaseSensitive", kStream, R"({"tabid":"T1"})", ""},
        TabIdCase{"BodyOnlyTopLevel", kStream, R"({"data":{"tabId":"T1"}})", ""},
        TabIdCase{"BodyEmptyObject", kStream, "{}", ""},
        // Our textual forms for values that are neither strings nor integers.
        TabIdCase{"BodyFraction", kStream, R"({"tabId":1.5})", "1.5"},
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
        TabIdCase{"BodyInvalidUtf8", kStream, "{\"tabId\":\"\xff\"}", ""}),
    [](const testing::TestParamInfo<TabIdCase>& info) { return std::string(info.param.name); });

}  // namespace
