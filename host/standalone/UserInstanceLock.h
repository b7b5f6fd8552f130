#pragma once

#include <juce_core/juce_core.h>

// A single-instance lock held as a lock on a file in the user's own runtime
// folder ($XDG_RUNTIME_DIR), so that only the same user's programs can hold it:
// a lock file left in a shared folder by another user never blocks a start.
// Released when the object goes or the process ends.
class UserInstanceLock {
public:
    explicit UserInstanceLock(const juce::String& name);
    ~UserInstanceLock();

    UserInstanceLock(const UserInstanceLock&) = delete;
    UserInstanceLock& operator=(const UserInstanceLock&) = delete;

    // Takes the lock without waiting; false when another holder has it (or the
    // file cannot be opened).
    bool tryEnter();
    bool isHeld() const { return fd >= 0; }
    const juce::File& getFile() const { return file; }

    // $XDG_RUNTIME_DIR when it names a folder, else /run/user/<uid> when that
    // exists, else the user's application data folder.
    static juce::File runtimeFolder();

private:
    juce::File file;
    int fd = -1;
};
