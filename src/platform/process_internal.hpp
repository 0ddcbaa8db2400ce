#pragma once
// Inside the platform's process sources only.

#include <optional>

#include "platform/process.hpp"

namespace platform {

// A child followed by other means than a process handle.
class ForeignChild {
 public:
  virtual ~ForeignChild() = default;
  virtual int pid() const = 0;
  virtual std::optional<ExitStatus> poll() = 0;  // never blocks
  virtual void kill() = 0;
  virtual void stop() = 0;
};

}  // namespace platform
