#pragma once

#include <memory>

namespace quillmoor::clap {

// Keeps X errors of the editor's window work away from the host. Xlib has one
// error handler per process, and a host that keeps Xlib's (or GDK's) default
// one ends on the first error of any connection, JUCE's included. Tearing the
// editor down names windows that the web view's child has already destroyed
// (BadWindow), and making its window on a server without a window manager
// names atoms that do not exist there (BadAtom). While the trap lives every X
// error is dropped; its destructor syncs JUCE's connection, so the errors of
// the requests made meanwhile arrive while the trap still catches them, and
// then gives the host its own handler back. Main thread only.
class X11ErrorTrap {
public:
    X11ErrorTrap();
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Errors dropped by the traps so far, in this process.
    static int DroppedErrorCount();

private:
    struct State;
    std::unique_ptr<State> mState;
};

}  // namespace quillmoor::clap
