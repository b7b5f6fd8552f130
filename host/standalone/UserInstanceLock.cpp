/*
 * Turns an exclusive flock on one file into a lock: the constructor only fixes the path, tryEnter
 * opens and locks the file, and the kept descriptor both marks the lock as held and keeps it until
 * the destructor.
 */
#include "host/standalone/UserInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

UserInstanceLock::UserInstanceLock(const juce::String& name) : file(runtimeFolder().getChildFile(name)) {}

UserInstanceLock::~UserInstanceLock() {
    if (fd >= 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
}

bool UserInstanceLock::tryEnter() {
    if (fd >= 0) return true;
    const int handle = ::open(file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (handle < 0) return false;
    // LOCK_NB makes a lock held elsewhere fail at once. fd then stays -1, so a later call can try
    // again.
    if (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
        ::close(handle);
        return false;
    }
    fd = handle;
    return true;
}

juce::File UserInstanceLock::runtimeFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && juce::File::isAbsolutePath(runtime)) {
        const juce::File folder(runtime);
        if (folder.isDirectory()) return folder;
    }
    const juce::File perUser("/run/user/" + juce::String(static_cast<int>(::getuid())));
    if (perUser.isDirectory()) return perUser;
    auto config = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory);
    config.createDirectory();
    return config;
}
