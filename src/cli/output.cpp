#include "cli/output.hpp"

#include <stdexcept>
#include <system_error>

#include "cli/failure.hpp"
#include "platform/atomic_write.hpp"
#include "platform/files.hpp"

namespace vorlane::cli {
namespace {

constexpr platform::AtomicWriteOptions kOutputWrite{
    .mode = kOutputFileMode,
    .refuse_foreign = true,
    .in_place_streams = true,
    .no_replace = true,
    .interruptible = true,
};

std::string refusal_text(const platform::WriteTargetRefused& refused) {
  using platform::WriteRefusal;
  switch (refused.reason()) {
    case WriteRefusal::path_too_long: return "的路径过长";
    case WriteRefusal::name_too_long: return "的文件名过长";
    case WriteRefusal::link_loop: return "的符号链接层数过多或成环";
    case WriteRefusal::folder_unusable: return "所在的目录不存在或不可写";
    case WriteRefusal::foreign_link: return "经过属于其他用户的符号链接，拒绝跟随";
    case WriteRefusal::dangling_link: return "是无法解析的符号链接";
    case WriteRefusal::directory: return "指向一个目录";
    case WriteRefusal::not_a_file: return "不是普通文件、FIFO 或字符设备";
    case WriteRefusal::foreign_owner: return "属于其他用户 (" + refused.owner() + ")，拒绝写入";
    case WriteRefusal::not_writable: return "不可写";
    case WriteRefusal::stream_name: return "的文件名含有 \":\"，在 Windows 上那是另一个文件的备用数据流";
    case WriteRefusal::trailing_dot_or_space: return "的文件名以 \".\" 或空格结尾，Windows 程序无法按此名打开";
  }
  return "不可写";
}

// The failures a person can act on are said in words of their own; the rest
// name the step and keep the system's code.
[[noreturn]] void throw_worded(const platform::AtomicWriteError& e) {
  using platform::WriteStep;
  const std::string& shown = e.shown();
  switch (e.step()) {
    case WriteStep::no_reader: throw std::runtime_error("没有进程在读取 --output 的 FIFO，结果未写入：" + shown);
    case WriteStep::reader_gone: throw std::runtime_error("--output 的读取方已关闭，结果没有完整写入：" + shown);
    case WriteStep::replaced_meanwhile: throw std::runtime_error("--output 在写入前被替换，结果未写入：" + shown);
    case WriteStep::inspect: throw std::system_error(e.code(), "无法查看 --output " + shown);
    case WriteStep::identify_user: throw std::system_error(e.code(), "无法查看 " + shown);
    case WriteStep::open: throw std::system_error(e.code(), "无法打开 --output " + shown);
    case WriteStep::wait: throw std::system_error(e.code(), "无法等待 --output " + shown);
    case WriteStep::create_temporary: throw std::system_error(e.code(), "无法在 --output 旁创建临时文件 " + shown);
    case WriteStep::set_permissions: throw std::system_error(e.code(), "无法设置权限 " + shown);
    case WriteStep::replace: throw std::system_error(e.code(), "无法替换 --output " + shown);
    case WriteStep::write: break;
  }
  throw std::system_error(e.code(), "无法写入 --output " + shown);
}

template <typename Operation>
void worded(Operation operation) {
  try {
    operation();
  } catch (const platform::WriteTargetRefused& refused) {
    throw UsageError("--output " + refusal_text(refused) + ": " + refused.shown());
  } catch (const platform::AtomicWriteError& failed) {
    throw_worded(failed);
  }
}

}  // namespace

void check_output(const std::string& path) {
  worded([&] { platform::check_write_target(platform::path_from_utf8(path), kOutputWrite); });
}

void write_result(const std::string& text, const std::optional<std::string>& path, std::ostream& out) {
  if (path) {
    worded([&] { platform::write_file_atomically(platform::path_from_utf8(*path), text, kOutputWrite); });
    return;
  }
  out << text;
  out.flush();
  // A result lost on the way (a full disk behind a redirection) must not end as a success.
  if (!out) throw std::runtime_error("无法写入标准输出");
}

}  // namespace vorlane::cli
