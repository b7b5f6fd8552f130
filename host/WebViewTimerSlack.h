#pragma once

namespace quillmoor::host {

// JUCE's web view reads its child process's messages on a thread of its own,
// which polls the pipe with a 10 ms timeout and, when the timeout passes,
// polls again and does nothing else: a hundred wake-ups a second for nothing,
// about a tenth of the idle program's cost. A thread takes its timer slack
// from the thread that starts it, and the kernel may end a timeout up to that
// much late. Started under a slack of one second, the reader wakes about once
// a second and still reads each message as soon as it comes.
//
// Made on the thread that constructs the web view, just before it: inside,
// the web view forks its child process and starts the reader; end() (or the
// destructor) gives the thread its own slack back. The child takes the wide
// slack with the fork and gives it up first thing (UseOrdinaryTimerSlack),
// before it starts a thread or a process of its own.
class WideTimerSlackForWebViewReader {
public:
    static constexpr unsigned long kSlackNs = 1'000'000'000;

    WideTimerSlackForWebViewReader();
    ~WideTimerSlackForWebViewReader();
    WideTimerSlackForWebViewReader(const WideTimerSlackForWebViewReader&) = delete;
    WideTimerSlackForWebViewReader& operator=(const WideTimerSlackForWebViewReader&) = delete;

    void end();

private:
    unsigned long saved = 0;
    bool widened = false;
};

// The kernel's timer slack for an ordinary thread (50 µs), for the calling thread.
inline constexpr unsigned long kOrdinaryTimerSlackNs = 50'000;
void UseOrdinaryTimerSlack();

}  // namespace quillmoor::host
