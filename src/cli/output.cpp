#include "cli/output.hpp"

#include "platform/files.hpp"

namespace vorlane::cli {

void write_result(const std::string& text, const std::optional<std::string>& path, std::ostream& out) {
  if (path) {
    platform::write_file_atomically(*path, text, static_cast<mode_t>(kOutputFileMode));
    return;
  }
  out << text;
  out.flush();
}

}  // namespace vorlane::cli
