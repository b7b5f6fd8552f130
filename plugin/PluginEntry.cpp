#include "plugin/PluginEntry.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "host/PluginProcessorAdapter.h"
#include "host/WebViewChildGuard.h"

// Called by the CLAP wrapper once per instance. The wrapper names no wrapper
// type, so the adapter knows it is not the standalone program: no audio device
// settings, and the channel counts are the buses the host negotiated.
juce::AudioProcessor* createPluginFilter() {
    return new PluginProcessorAdapter();
}

namespace {

// The editor's web view child is JUCE's helper program, which loads this
// library and calls the child entry it exports:
//   helper <this library> juce_gtkWebkitMain <this library> --juce-gtkwebkitfork-child <in> <out>
// The library's constructor runs first, with the helper's arguments (glibc
// hands them to the constructors of libraries loaded with dlopen too); in a
// host it finds other arguments and does nothing.
__attribute__((constructor)) void GuardWebViewChildOnLoad(int argc, char** argv, char**) {
    if (argc < 5 || argv == nullptr || argv[0] == nullptr || argv[2] == nullptr ||
        std::strcmp(argv[2], "juce_gtkWebkitMain") != 0)
        return;
    if (!quillmoor::host::GuardWebViewChildProcess(argc, argv)) return;
    // JUCE wrote the helper to a temporary file ("temp_<hex>_juce_linux_subprocess")
    // for this one start. It runs now and is needed no more: removed here, it
    // is not left behind even by a host that is killed.
    const std::string_view helper(argv[0]);
    const auto name = helper.substr(helper.rfind('/') == std::string_view::npos ? 0 : helper.rfind('/') + 1);
    constexpr std::string_view kPrefix = "temp_", kSuffix = "_juce_linux_subprocess";
    if (name.size() > kPrefix.size() + kSuffix.size() && name.substr(0, kPrefix.size()) == kPrefix &&
        name.substr(name.size() - kSuffix.size()) == kSuffix)
        ::unlink(argv[0]);
}

}  // namespace
