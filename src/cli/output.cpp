#include "cli/output.hpp"

#include <stdexcept>

#include "cli/output_file.hpp"
#include "platform/interruption.hpp"

namespace vorlane::cli {

void write_result(const std::string& text, const std::optional<std::string>& path, std::ostream& out) {
  if (path) {
    // A signal that came before the file is touched keeps the result back, whole.
    platform::throw_if_interrupted();
    write_output_file(text, *path);
    return;
  }
  out << text;
  out.flush();
  // A result lost on the way (a full disk behind a redirection) must not end as a success.
  if (!out) throw std::runtime_error("无法写入标准输出");
}

}  // namespace vorlane::cli
