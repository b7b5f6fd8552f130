#pragma once

namespace quillmoor::host {

// JUCE loads WebKitGTK, GTK and GLib into the program (or the plug-in's host)
// to drive the web view, and unloads them when it shuts down. Threads that
// these libraries started (GLib's workers) outlive that, and would run code
// that is no longer mapped: a crash on the way out, after everything was
// saved. Marks whichever of them are loaded as never to be unloaded.
void KeepWebViewLibrariesLoaded();

}  // namespace quillmoor::host
