#pragma once
// What the command line sets up in its process before anything else.

namespace platform {

// One heap for all threads (glibc's arenas capped at one): what an I/O thread
// reads and frees is then the room the results are built in, instead of a
// second heap's worth. Nothing to do elsewhere.
void use_one_heap();

// A write to a reader that went away fails (EPIPE) for the program to report,
// instead of ending it silently (SIGPIPE ignored). Nothing to do on Windows.
void fail_writes_to_closed_pipes();

}  // namespace platform
