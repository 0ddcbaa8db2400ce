#include "platform/program.hpp"

namespace platform {

// The C runtime's heap is one already, and Windows has no SIGPIPE.
void use_one_heap() {}

void fail_writes_to_closed_pipes() {}

}  // namespace platform
