#pragma once
// Where a command's result goes: standard output, or a file that only the
// user can read, since results carry session cookies.

#include <optional>
#include <ostream>
#include <string>

namespace vorlane::cli {

// Mode of every file written with --output.
inline constexpr unsigned kOutputFileMode = 0600;

// Refuses, with a UsageError naming why, an --output the result must not or
// cannot go to: called before any browser work, so a long watch is not lost
// to a bad path. Links are followed one at a time from the directory each
// lies in, never past a link owned by another user (root's excepted) nor one
// that leads nowhere or in a loop. Taken: an absent name in a writable
// directory, a regular file of the caller's own, a FIFO of the caller's own,
// a character device (/dev/null, a terminal). Refused: anything else,
// including a file owned by another user. On Windows: the console ("CON")
// and "NUL" are written in place, any other device name, a folder, another
// user's file or link, a dangling link or a loop is refused.
void check_output(const std::string& path);

// Writes `text` to `out`, or, when `path` is given, to the file that
// check_output accepts (checked again here): an absent or regular file is
// replaced atomically (a short-named temporary file beside it and a rename)
// by the caller's own file with mode 0600 (on Windows an access list of the
// user, SYSTEM and the Administrators alone); a FIFO or character device is
// written in place, and a FIFO nobody reads fails at once instead of
// waiting. Throws UsageError as check_output does, std::system_error or
// std::runtime_error when the text cannot be written.
void write_result(const std::string& text, const std::optional<std::string>& path, std::ostream& out);

}  // namespace vorlane::cli
