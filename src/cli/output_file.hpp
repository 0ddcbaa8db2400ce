#pragma once
// The --output file itself, one form per platform; write_result's own part.

#include <string>

namespace vorlane::cli {

// Writes `text` to the --output path that check_output accepts, checking it again.
void write_output_file(const std::string& text, const std::string& path);

}  // namespace vorlane::cli
