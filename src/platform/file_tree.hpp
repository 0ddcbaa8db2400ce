#pragma once
// Walking and removing a directory tree that someone else may have laid
// traps in: links, and other file systems mounted inside.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace platform {

// The walk met another file system (a mount; on Windows a volume mount point)
// at `where`, and stopped before anything was removed.
class OtherFileSystemError : public std::runtime_error {
 public:
  explicit OtherFileSystemError(std::filesystem::path where)
      : std::runtime_error("another file system is mounted in the tree"), where_(std::move(where)) {}
  const std::filesystem::path& where() const { return where_; }

 private:
  std::filesystem::path where_;
};

// Absolute, every link followed (a dangling one too: its target is where the
// path leads), "." and ".." gone; from the first missing part on, the rest
// stays as written. A loop fails with std::errc::too_many_symbolic_link_levels
// in a std::filesystem::filesystem_error.
std::filesystem::path resolve_fully(const std::filesystem::path& path);

// Removes the directory `dir` (fully resolved: no part of it a link) and
// everything in it. Each step opens relative to the directory before it and
// never follows a link: a link inside is removed as a link, and a link swapped
// in for a directory meanwhile makes the removal fail. Another file system
// anywhere in the tree throws OtherFileSystemError before anything is removed.
// Other failures are std::system_error; what was removed before one stays removed.
void remove_tree(const std::filesystem::path& dir);

// Windows: whether another program holds `file` open without letting it be
// deleted (how a browser marks its profile in use), with the holder's process
// id when the system names one. Nothing for an absent file or one nobody holds.
struct FileHolder {
  std::optional<std::uint32_t> process_id;
};
std::optional<FileHolder> file_held_open(const std::filesystem::path& file);

}  // namespace platform
