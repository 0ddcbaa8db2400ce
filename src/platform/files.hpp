#pragma once
#include <filesystem>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace platform
