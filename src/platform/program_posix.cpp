#include "platform/program.hpp"

#include <csignal>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void use_one_heap() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

void fail_writes_to_closed_pipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
