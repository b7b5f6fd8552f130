#pragma once

namespace quillmoor::host {

// The embedded web view runs WebKitGTK in a child process that JUCE starts
// with the arguments "--juce-gtkwebkitfork-child <input pipe> <output pipe>"
// (in the standalone program the program itself, in the plug-in a small
// helper that loads the plug-in library). That child reads its commands from
// the input pipe and must not outlive the program that owns the editor.
//
// Called at the very start of such a child, before JUCE's child entry runs:
// - the child's timer slack is an ordinary program's again (it was forked
//   under the wide one of WideTimerSlackForWebViewReader);
// - the child is ended when the thread that started it ends (PR_SET_PDEATHSIG);
// - SIGTERM ends it with an exit of its own (status 143), which JUCE's reaping
//   of a child that was slow to end waits for;
// - a watcher thread ends it as soon as its input pipe reports that every
//   writer is gone (JUCE's own reader would spin on the end of the pipe);
// - WebKit's data folders get a fixed name ("quillmoor-guitar" under the
//   user's data and cache folders) instead of one derived from the helper's
//   random file name, so openings share one web storage and leave nothing
//   behind.
// Returns false and does nothing when the arguments are not those of the child.
bool GuardWebViewChildProcess(int argc, const char* const* argv);

// The name WebKit gives its data folders in the child.
inline constexpr const char* kWebViewProgramName = "quillmoor-guitar";

}  // namespace quillmoor::host
