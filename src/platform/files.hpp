#pragma once
#include <filesystem>
#include <cstddef>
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

// The whole file when it is a regular file (after links) of at most
// `max_bytes`; nothing when it is anything else (a FIFO that would block, a
// device, a larger file) or cannot be read. Never blocks on what it opens.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the file's content through a temporary file in the same directory and
// a rename, so a reader never sees it truncated or half-written. The new file
// keeps the old one's permission bits, or gets `mode` when given (or when the
// file did not exist: 0644 unless `mode`). Throws std::system_error on failure and
// leaves the original untouched. On Windows the modes do not apply: the new
// file takes its folder's inherited permissions, and a file another program
// holds open is replaced through ReplaceFileW when a rename is refused.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::optional<mode_t> mode = std::nullopt);

}  // namespace platform
