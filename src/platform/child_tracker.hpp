#pragma once
// How start_process follows a program that the system started but gave back
// no process handle for. The shipped program installs no tracker: such a
// child then has id 0 and is never seen to exit.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Given the started argv, the way to follow that child, or null when there is none.
using ChildTracker = std::function<std::unique_ptr<ForeignChild>(const std::vector<std::string>& argv)>;

// Replaces the tracker (an empty one removes it) and gives back the one before.
ChildTracker set_child_tracker(ChildTracker tracker);

// Consults the tracker installed, if any.
std::unique_ptr<ForeignChild> track_child(const std::vector<std::string>& argv);

}  // namespace platform
