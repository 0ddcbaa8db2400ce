#pragma once
// What differs per platform in taking Ctrl-C during a native call
// (interrupt.hpp): the stand-in for the program's SIGINT handler, one form
// per platform (sigint_stand_in_posix.cpp, sigint_stand_in_windows.cpp).
// Neither includes Python: the stand-in only notes the signal and hands it to
// sigint_came on a thread of its own.

namespace vorlane_python::sigint {

// Puts the stand-in in place of the program's SIGINT handler, on the main
// thread. False, with nothing changed, when the program leaves SIGINT ignored
// or to the system (it wants no KeyboardInterrupt then).
bool install();
// Puts the program's handler back.
void restore();
// Whether a SIGINT came since install() or the last take_seen(), forgetting it.
bool take_seen();

// Defined by interrupt.cpp: called for each SIGINT the stand-in takes, on a
// thread that is no signal handler (it may lock and request an interruption).
void sigint_came();

}  // namespace vorlane_python::sigint
