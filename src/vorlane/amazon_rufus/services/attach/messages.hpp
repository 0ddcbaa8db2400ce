#pragma once
// The texts of the attachment subsystem's failures, shown to the user as they stand.

namespace vorlane::amazon_rufus::services::attach::messages {

// Endpoint wait: followed by the CDP URL as the caller passed it, without user information.
inline constexpr const char* kCdpUnavailablePrefix = "Chrome CDP 端点不可用: ";
// The cause when the browser this call launched exits while nothing answers:
// followed by the exit code, or by the signal and kSignalSuffix.
inline constexpr const char* kLaunchedExitedPrefix = "本次启动的浏览器进程已退出，退出状态 ";
inline constexpr const char* kLaunchedKilledPrefix = "本次启动的浏览器进程已被信号 ";
inline constexpr const char* kSignalSuffix = " 终止";
inline constexpr const char* kLaunchedGone = "本次启动的浏览器进程已退出";
// Another browser answers at the endpoint of the one this call launched:
// followed by the CDP URL, without user information.
inline constexpr const char* kPortTakenPrefix = "Chrome CDP 端口已被另一个浏览器占用，已关闭本次启动的浏览器：";

// A browser this call launched and leaves running, as its failure says:
// prefix, process id, middle, CDP URL (without user information), suffix.
inline constexpr const char* kLeftRunningPrefix = "本次启动的浏览器（进程 ";
inline constexpr const char* kLeftRunningMiddle = "）仍在运行，CDP 端点 ";
inline constexpr const char* kLeftRunningSuffix = "；下一条命令会连接到它。";

// Executable resolution: the first is followed by the path as the caller passed it.
inline constexpr const char* kChromePathMissingPrefix = "指定的 Chrome 路径不存在: ";
inline constexpr const char* kChromeNotFound =
    "未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。";

// Launch.
inline constexpr const char* kChromeStartFailed =
    "无法启动 Chrome/Edge 调试窗口，请确认本机已安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。";

// Something that is not a directory stands where the owned profile or one of
// its parents must be: followed by that path.
inline constexpr const char* kProfileNotDirectoryPrefix = "vorlane Rufus Chrome profile 不是目录，无法启动浏览器：";

// Preference edit: followed by the file's path, then the offset and the byte.
inline constexpr const char* kPreferencesNotUtf8Prefix = "Chrome 偏好文件不是有效的 UTF-8 文本：";

// Owned profile removal.
inline constexpr const char* kRefuseOutsideRoot = "拒绝删除非 vorlane Rufus Chrome profile";
inline constexpr const char* kRefuseWrongName = "拒绝删除非 Rufus 调试 Chrome profile";
inline constexpr const char* kRefuseNotDirectory = "vorlane Rufus Chrome profile 不是目录，拒绝删除。";
inline constexpr const char* kRemoveFailed = "无法删除 vorlane Rufus Chrome profile，请先关闭对应调试 Chrome 后重试。";
// A browser still holds the profile's lock: the text around its process id.
inline constexpr const char* kProfileInUsePrefix = "vorlane Rufus Chrome profile 正被运行中的调试 Chrome 使用（进程 ";
inline constexpr const char* kProfileInUseSuffix = "），请先关闭它后重试。";
// Another file system is mounted in (or on) the profile: followed by the mount point.
inline constexpr const char* kProfileHasMountPrefix = "vorlane Rufus Chrome profile 内有其他文件系统的挂载点，拒绝删除：";

}  // namespace vorlane::amazon_rufus::services::attach::messages
