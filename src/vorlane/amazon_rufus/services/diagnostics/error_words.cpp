#include "vorlane/amazon_rufus/services/diagnostics/error_words.hpp"

#include <filesystem>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "automation/automation.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"

namespace vorlane::amazon_rufus::services::diagnostics {
namespace {

// Any code point of the CJK blocks or full-width punctuation: the text was written for a person already.
bool reads_as_chinese(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // U+3000..U+9FFF and U+FF00..U+FFEF are three bytes led by E3..E9 or EF BC..BF.
    if (lead >= 0xE3 && lead <= 0xE9) return true;
    if (lead == 0xEF && static_cast<unsigned char>(text[i + 1]) >= 0xBC) return true;
  }
  return false;
}

// Winsock's codes arrive as portable conditions already (platform/http).
std::string system_words(const std::error_code& code) {
  using std::errc;
  if (code == errc::permission_denied || code == errc::operation_not_permitted) return "权限不足";
  if (code == errc::no_such_file_or_directory) return "文件或目录不存在";
  if (code == errc::file_exists) return "已有同名的文件或目录";
  if (code == errc::not_a_directory) return "路径中有一部分不是目录";
  if (code == errc::is_a_directory) return "它是一个目录";
  if (code == errc::directory_not_empty) return "目录不为空";
  if (code == errc::no_space_on_device) return "磁盘空间不足";
  if (code == errc::read_only_file_system) return "文件系统只读";
  if (code == errc::device_or_resource_busy || code == errc::text_file_busy) return "文件正被其他程序使用";
  if (code == errc::too_many_files_open || code == errc::too_many_files_open_in_system) return "打开的文件太多";
  if (code == errc::filename_too_long) return "路径太长";
  if (code == errc::too_many_symbolic_link_levels) return "符号链接层数太多或成环";
  if (code == errc::not_enough_memory) return "内存不足";
  if (code == errc::io_error) return "输入输出错误";
  if (code == errc::connection_refused) return "连接被拒绝，该端口上没有程序在监听";
  if (code == errc::timed_out) return "超时";
  if (code == errc::connection_reset || code == errc::connection_aborted || code == errc::broken_pipe)
    return "对方中断了连接";
  if (code == errc::address_not_available || code == errc::host_unreachable || code == errc::network_unreachable)
    return "地址不可达";
  if (std::string_view(code.category().name()).find("http") != std::string_view::npos)
    return "对方的应答不是有效的 HTTP";
  if (std::string_view(code.category().name()) == "asio.misc") return "对方关闭了连接";
  return "系统错误 " + std::to_string(code.value());
}

std::string http_words(const platform::HttpRequestError& e) {
  const std::string url = platform::peer_text(e.url());
  if (e.timed_out() || e.code() == std::errc::timed_out) return "请求 " + url + " 超时，没有得到应答";
  if (!e.code()) return "请求 " + url + " 失败，没有得到有效的 HTTP 应答";
  return "请求 " + url + " 失败：" + system_words(e.code());
}

std::string endpoint_words(const automation::EndpointError& e) {
  using Kind = automation::EndpointError::Kind;
  switch (e.kind()) {
    case Kind::unreachable: return "DevTools 端点没有应答";
    case Kind::no_websocket_url: return "端点的 /json/version 没有给出浏览器的 WebSocket 地址，它不像 Chrome/Edge 的调试端点";
    case Kind::no_version_document:
      return "端点没有 /json/version（HTTP 404），也没有 DevToolsActivePort 文件给出该端口的 WebSocket 地址："
             "它可能不是浏览器的远程调试端口";
    case Kind::unexpected_status:
      return "端点的 /json/version 返回 HTTP " + std::to_string(e.status()) + "，它不是 Chrome/Edge 的调试端点";
    case Kind::websocket_timed_out: return "与浏览器建立 WebSocket 连接超时";
    case Kind::websocket_failed: return "与浏览器建立 WebSocket 连接失败";
  }
  return "DevTools 端点出错";
}

std::string navigation_words(const automation::NavigationError& e) {
  if (e.url().empty()) return "页面导航失败";
  const std::string where = "打开 " + platform::peer_text(e.url()) + " 失败";
  return e.reason().empty() ? where : where + "（" + platform::peer_text(e.reason()) + "）";
}

}  // namespace

std::string error_words(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::HttpRequestError& e) {
    return http_words(e);
  } catch (const automation::EndpointError& e) {
    return endpoint_words(e);
  } catch (const automation::TargetClosedError&) {
    return "页面、上下文或浏览器已关闭";
  } catch (const automation::NavigationTimeoutError&) {
    return "页面没有在时限内加载完成";
  } catch (const automation::TimeoutError&) {
    return "浏览器没有按时应答";
  } catch (const automation::NavigationError& e) {
    return navigation_words(e);
  } catch (const automation::RequestBodyUnavailableError&) {
    return "浏览器无法提供该请求的请求体";
  } catch (const automation::CommandError& e) {
    return "浏览器拒绝了 CDP 命令 " + platform::peer_text(e.method()) + "（错误码 " + std::to_string(e.code()) + "）";
  } catch (const std::filesystem::filesystem_error& e) {
    // Chinese texts of our own may be raised as filesystem errors too.
    if (reads_as_chinese(e.what())) return platform::escape_controls(platform::error_text(e));
    const std::string path = e.path1().empty() ? std::string() : platform::peer_text(platform::utf8_from_path(e.path1()));
    return "文件操作失败" + (path.empty() ? std::string() : "：" + path) + "（" + system_words(e.code()) + "）";
  } catch (const std::system_error& e) {
    std::string text = platform::error_text(e);
    if (!reads_as_chinese(text)) return "系统调用失败（" + system_words(e.code()) + "）";
    // Our own words, then the system's in English: the latter in ours.
    const std::string tail = ": " + e.code().message();
    if (text.ends_with(tail)) text = text.substr(0, text.size() - tail.size()) + "（" + system_words(e.code()) + "）";
    return platform::escape_controls(text);
  } catch (const std::bad_alloc&) {
    return "内存不足";
  } catch (const std::exception& e) {
    const std::string text = platform::escape_controls(platform::error_text(e));
    if (text.empty()) return "未知错误";
    return reads_as_chinese(text) ? text : "未归类的错误：" + text;
  } catch (...) {
    return "未知错误";
  }
}

}  // namespace vorlane::amazon_rufus::services::diagnostics
