#pragma once
// User-facing texts of seed capture, kept byte for byte in one place. The
// watch flow appends its own texts at the end.

namespace vorlane::amazon_rufus::services::capture {

// Direct capture found no seed request: prefix + normalized country + middle +
// the product page URL as the caller passed it.
inline constexpr const char* kNotCapturedPrefix = "未捕获 /rufus/cl/streaming。请先执行 vorlane amazon-rufus init ";
inline constexpr const char* kNotCapturedMiddle = "，并在新窗口登录 Amazon 后重试；同时确认目标站点支持 Rufus: ";

// A seed request was seen, but the browser would not give its body: + the
// product page URL as the caller passed it.
inline constexpr const char* kSeedBodyUnavailable =
    "已看到 /rufus/cl/streaming 请求，但浏览器没有提供它的请求体（请求体过大或已被释放），无法记录完整的种子请求：";

// A watched page, its context or the browser went away during a poll wait.
inline constexpr const char* kPageClosedMessage =
    "监听 Rufus 登录页时页面、上下文或浏览器已关闭；请确认没有浏览器扩展或外部自动化反复打开并关闭页签后重试。";

// Lowercase phrases by which an automation error says its target is gone.
inline constexpr const char* kTargetClosedPhrase = "target page, context or browser has been closed";
inline constexpr const char* kWaitForTimeoutPhrase = "page.wait_for_timeout";
inline constexpr const char* kClosedWord = "closed";

// The watch flow ran out of time: prefix + seconds waited + seconds suffix +
// normalized country + page part + the product page URL as the caller passed it.
inline constexpr const char* kWatchTimeoutPrefix = "未捕获 /rufus/cl/streaming。已监听目标国家站点登录页并等待 ";
inline constexpr const char* kWatchTimeoutSeconds = " 秒；请确认 ";
inline constexpr const char* kWatchTimeoutCountry = " 站点已登录且目标商品页支持 Rufus: ";

}  // namespace vorlane::amazon_rufus::services::capture
