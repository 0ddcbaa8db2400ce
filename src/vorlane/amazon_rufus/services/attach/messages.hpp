#pragma once
// The texts of the attachment subsystem's failures, shown to the user as they stand.

namespace vorlane::amazon_rufus::services::attach::messages {

// Endpoint wait: followed by the CDP URL as the caller passed it.
inline constexpr const char* kCdpUnavailablePrefix = "Chrome CDP 端点不可用: ";

// Executable resolution: the first is followed by the path as the caller passed it.
inline constexpr const char* kChromePathMissingPrefix = "指定的 Chrome 路径不存在: ";
inline constexpr const char* kChromeNotFound =
    "未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。";

// Launch.
inline constexpr const char* kChromeStartFailed =
    "无法启动 Chrome/Edge 调试窗口，请确认本机已安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。";

// Owned profile removal.
inline constexpr const char* kRefuseOutsideRoot = "拒绝删除非 vorlane Rufus Chrome profile";
inline constexpr const char* kRefuseWrongName = "拒绝删除非 Rufus 调试 Chrome profile";
inline constexpr const char* kRefuseNotDirectory = "vorlane Rufus Chrome profile 不是目录，拒绝删除。";
inline constexpr const char* kRemoveFailed = "无法删除 vorlane Rufus Chrome profile，请先关闭对应调试 Chrome 后重试。";

}  // namespace vorlane::amazon_rufus::services::attach::messages
