/*
 * Builds the exceptions that report a refused target or a failed write. Each constructor turns its
 * enum value into a phrase, joins the path to it for what(), and keeps the value and path
 * separately so callers can branch without parsing text.
 */
#include "platform/atomic_write.hpp"

#include <utility>

namespace platform {
namespace {

// The phrase comes before a colon and the path, as in "a folder: out".
const char* refusal_text(WriteRefusal reason) {
  switch (reason) {
    case WriteRefusal::path_too_long: return "the path is too long";
    case WriteRefusal::name_too_long: return "the name is too long";
    case WriteRefusal::link_loop: return "too many links, or a loop";
    case WriteRefusal::folder_unusable: return "the folder is missing or not writable";
    case WriteRefusal::foreign_link: return "a link of another user on the way";
    case WriteRefusal::dangling_link: return "a link that leads nowhere";
    case WriteRefusal::directory: return "a folder";
    case WriteRefusal::not_a_file: return "not a regular file, FIFO or character device";
    case WriteRefusal::foreign_owner: return "owned by another user";
    case WriteRefusal::not_writable: return "not writable";
    case WriteRefusal::stream_name: return "a name of another file's stream";
    case WriteRefusal::trailing_dot_or_space: return "a name ending in a dot or space";
  }
  // Reached only by a value outside the listed enumerators, so the caller never gets a null
  // pointer.
  return "refused";
}

// These phrases run straight into the path, as in "cannot open out", so a new one must read well
// with the path last.
const char* step_text(WriteStep step) {
  switch (step) {
    case WriteStep::inspect: return "cannot look at";
    case WriteStep::identify_user: return "cannot identify the user writing";
    case WriteStep::open: return "cannot open";
    case WriteStep::wait: return "cannot wait for";
    case WriteStep::no_reader: return "nobody reads";
    case WriteStep::reader_gone: return "the reader left before the end of";
    case WriteStep::replaced_meanwhile: return "replaced before the write:";
    case WriteStep::create_temporary: return "cannot create a temporary file beside";
    case WriteStep::write: return "cannot write";
    case WriteStep::set_permissions: return "cannot set the permissions of";
    case WriteStep::replace: return "cannot replace";
  }
  return "cannot write";
}

}  // namespace

// The base class is initialised first, so the message copies shown before the move empties it. The
// owner stays out of the message and is available only through owner().
WriteTargetRefused::WriteTargetRefused(WriteRefusal reason, std::string shown, std::string owner)
    : std::runtime_error(std::string(refusal_text(reason)) + ": " + shown),
      reason_(reason),
      shown_(std::move(shown)),
      owner_(std::move(owner)) {}

// std::system_error adds the description of code to this text, so the phrase needs no cause of its
// own.
AtomicWriteError::AtomicWriteError(std::error_code code, WriteStep step, std::string shown)
    : std::system_error(code, std::string(step_text(step)) + " " + shown), step_(step), shown_(std::move(shown)) {}

}  // namespace platform
