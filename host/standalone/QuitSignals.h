#pragma once

#include <functional>

// Turns SIGTERM, SIGHUP and SIGINT (how a desktop session, a service manager
// or a terminal end a program) into the application's normal quit request, run
// on the message thread: the state is saved and the web view's child processes
// are ended as when the user closes the window. A signal cannot wait for the
// player's answer about unsaved edits: the main window keeps them as a draft
// as it goes. The handler only writes a byte to a pipe that the message loop
// watches. Message thread; one at a time.
class QuitSignals {
public:
    explicit QuitSignals(std::function<void()> onQuitRequested);
    ~QuitSignals();

    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    std::function<void()> onQuitRequested;
    bool installed = false;
};
