#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

// UTF-8 text to a path and back. Always through these (or u8string): a narrow
// std::string goes through the ANSI code page on Windows and mangles non-ASCII names.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string utf8_from_path(const std::filesystem::path& path);

// Reads a whole file as bytes. Throws std::system_error on failure.
std::string read_file(const std::filesystem::path& path);

// Replaces the file's content through a temporary file in the same directory and
// a rename, so a reader never sees it truncated or half-written. The new file
// keeps the old one's permission bits, or gets `mode` when given (or when the
// file did not exist: 0644 unless `mode`). Throws std::system_error on failure and
// leaves the original untouched.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::optional<mode_t> mode = std::nullopt);

}  // namespace platform
