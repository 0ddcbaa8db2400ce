#include "vorlane/amazon_rufus/services/capture/navigation_timeout.hpp"

#include <algorithm>

namespace vorlane::amazon_rufus::services::capture {

std::string navigation_timeout_message(const std::string& page_word, int timeout_seconds, const std::string& page_url) {
  return page_word + "未在 " + std::to_string(std::max(timeout_seconds, 1)) +
         " 秒内加载完成，未捕获 /rufus/cl/streaming；请检查网络或加大 --timeout 后重试：" + page_url;
}

std::exception_ptr translated_navigation_timeout(const std::exception_ptr& error, const std::string& page_word,
                                                 int timeout_seconds, const std::string& page_url) {
  try {
    translating_navigation_timeout(page_word, timeout_seconds, page_url, [&] { std::rethrow_exception(error); });
  } catch (...) {
    return std::current_exception();
  }
  return error;
}

}  // namespace vorlane::amazon_rufus::services::capture
