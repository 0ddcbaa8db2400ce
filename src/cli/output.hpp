#pragma once
// Where a command's result goes: standard output, or a file that only the
// user can read, since results carry session cookies.

#include <optional>
#include <ostream>
#include <string>

namespace vorlane::cli {

// Mode of every file written with --output.
inline constexpr unsigned kOutputFileMode = 0600;

// Writes `text` to `out`, or, when `path` is given, replaces that file
// atomically (temporary file and rename) with mode 0600, whatever mode an
// earlier file there had. Throws std::system_error when the file cannot be
// written, std::runtime_error when the stream does not take the whole text.
void write_result(const std::string& text, const std::optional<std::string>& path, std::ostream& out);

}  // namespace vorlane::cli
