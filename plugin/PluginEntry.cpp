#include "plugin/PluginEntry.h"

#include <cstring>

#include "host/PluginProcessorAdapter.h"
#include "host/WebViewChildGuard.h"

// Called by the CLAP wrapper once per instance. The wrapper names no wrapper
// type, so the adapter knows it is not the standalone program: no audio device
// settings, and the channel counts are the buses the host negotiated.
juce::AudioProcessor* createPluginFilter() { return new PluginProcessorAdapter(); }

namespace {

// The editor's web view child is JUCE's helper program, which loads this
// library and calls the child entry it exports:
//   helper <this library> juce_gtkWebkitMain <this library> --juce-gtkwebkitfork-child <in> <out>
// The library's constructor runs first, with the helper's arguments (glibc
// hands them to the constructors of libraries loaded with dlopen too); in a
// host it finds other arguments and does nothing.
__attribute__((constructor)) void GuardWebViewChildOnLoad(int argc, char** argv, char**) {
    if (argc < 5 || argv == nullptr || argv[2] == nullptr || std::strcmp(argv[2], "juce_gtkWebkitMain") != 0) return;
    quillmoor::host::GuardWebViewChildProcess(argc, argv);
}

}  // namespace
