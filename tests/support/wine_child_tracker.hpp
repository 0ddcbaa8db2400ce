#pragma once
// Under Wine, a Linux program the code under test starts (the test browser's
// wrapper) comes back without a process handle or a real PID. The tracker
// follows such a child as the Linux process it is: found by a marker in the
// environment it inherits, watched through Z:\proc, stopped with kill(1).
// Installed once by the Windows test support; nothing on other platforms.

namespace vorlane_test {

// Idempotent; does nothing when not running under Wine.
void install_wine_child_tracker();

}  // namespace vorlane_test
