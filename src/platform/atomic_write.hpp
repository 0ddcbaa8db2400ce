#pragma once
// The one way a file is replaced whole: a short-named temporary file beside
// it, written, flushed and renamed over it, so a reader never sees it cut
// short; what fails on the way leaves the old file as it was and nothing behind.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

struct AtomicWriteOptions {
  // Permission bits of the file written: it is then the caller's own. Without
  // them it keeps the replaced file's bits and, where it may, its owner (0644
  // for a new file). On Windows any mode means an access list of the user,
  // SYSTEM and the Administrators alone; without one, the folder's inherited list.
  std::optional<unsigned> mode = std::nullopt;
  // For a path another user may have prepared: links are followed one at a
  // time from the folder each lies in, never past one owned by another user
  // (root's, SYSTEM's and the Administrators' excepted) nor one that leads
  // nowhere or in a loop; a folder, another user's file, a folder the caller
  // cannot write, anything but a regular file (or a stream, below) is refused
  // with WriteTargetRefused. Without it a last link is followed as the system
  // follows it: the link stays and what it leads to is replaced.
  bool refuse_foreign = false;
  // A FIFO or character device (on Windows "NUL" and the console) is written
  // in place, not replaced: a FIFO nobody reads fails at once, and one whose
  // reader stops reading holds the write only until an interruption request.
  bool in_place_streams = false;
  // A file absent when looked at is created, never replaced: whatever appeared
  // at the name meanwhile stays.
  bool no_replace = false;
  // An interruption request (platform/interruption.hpp) that comes before the
  // rename keeps the file as it was: InterruptedError, and nothing written.
  bool interruptible = false;
};

// Why a target was refused before anything was written.
enum class WriteRefusal {
  path_too_long,
  name_too_long,
  link_loop,            // too many links, or a loop
  folder_unusable,      // the folder is missing, not a folder, or not writable; shown() names the folder
  foreign_link,         // a link owned by another user on the way
  dangling_link,
  directory,
  not_a_file,           // a device, socket or the like
  foreign_owner,        // owner() names the other user
  not_writable,         // a stream the caller may not write
  stream_name,          // Windows: "name:stream"
  trailing_dot_or_space // Windows: a name the system would cut
};

class WriteTargetRefused : public std::runtime_error {
 public:
  WriteTargetRefused(WriteRefusal reason, std::string shown, std::string owner = {});
  WriteRefusal reason() const { return reason_; }
  // The path (as given, with the links followed so far) the refusal is about.
  const std::string& shown() const { return shown_; }
  // foreign_owner: "uid N" on POSIX, the SID on Windows.
  const std::string& owner() const { return owner_; }

 private:
  WriteRefusal reason_;
  std::string shown_;
  std::string owner_;
};

// The step a write failed at.
enum class WriteStep {
  inspect,            // looking at the target
  identify_user,      // Windows: the caller's own account
  open,               // a stream written in place
  wait,               // for a stream to take more
  no_reader,          // a FIFO nobody reads
  reader_gone,        // a FIFO's reader left before the end
  replaced_meanwhile, // the stream opened is not the one looked at
  create_temporary,
  write,              // the content, or its flush
  set_permissions,
  replace             // the rename into place
};

class AtomicWriteError : public std::system_error {
 public:
  AtomicWriteError(std::error_code code, WriteStep step, std::string shown);
  WriteStep step() const { return step_; }
  const std::string& shown() const { return shown_; }

 private:
  WriteStep step_;
  std::string shown_;
};

// Writes `content` to `path` as `options` say. Throws WriteTargetRefused,
// AtomicWriteError, or InterruptedError (options.interruptible, or a wait for
// a file another program holds on Windows); the file as it was on any of them.
// `path` is UTF-8 on Windows as everywhere (see path_from_utf8).
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           const AtomicWriteOptions& options = {});

// Refuses now, as write_file_atomically would, a target it would refuse;
// writes nothing.
void check_write_target(const std::filesystem::path& path, const AtomicWriteOptions& options);

}  // namespace platform
