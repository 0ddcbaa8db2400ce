#pragma once
// A product page that ran out of time before its seed was seen, in the words
// the commands report it with: time ran out (SeedRequestNotCapturedError, exit
// 4), the client's own NavigationTimeoutError kept as the cause. The
// operations themselves let that error through as it is, for callers that
// handle it their own way.

#include <exception>
#include <string>

#include "automation/automation.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"

namespace vorlane::amazon_rufus::services::capture {

// page_word + "未在 " + max(timeout_seconds, 1) + " 秒内加载完成，未捕获 /rufus/cl/streaming；请检查网络或加大 --timeout 后重试：" + page_url
std::string navigation_timeout_message(const std::string& page_word, int timeout_seconds, const std::string& page_url);

// Runs `call`; a NavigationTimeoutError out of it becomes the
// SeedRequestNotCapturedError above, with that error nested.
template <typename Call>
auto translating_navigation_timeout(const std::string& page_word, int timeout_seconds, const std::string& page_url,
                                    Call&& call) {
  try {
    return call();
  } catch (const automation::NavigationTimeoutError&) {
    std::throw_with_nested(
        domain::SeedRequestNotCapturedError(navigation_timeout_message(page_word, timeout_seconds, page_url)));
  }
}

// The same for an outcome already caught: the translated error, or `error` as it is.
std::exception_ptr translated_navigation_timeout(const std::exception_ptr& error, const std::string& page_word,
                                                 int timeout_seconds, const std::string& page_url);

}  // namespace vorlane::amazon_rufus::services::capture
