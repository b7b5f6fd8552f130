// Entry points of the standalone program.
#include "host/PluginProcessorAdapter.h"
#include "host/WebViewChildGuard.h"
#include "host/standalone/QuillmoorGuitarApplication.h"

// JUCE's standalone holder creates its processor through this function.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() {
    return new PluginProcessorAdapter();
}

juce::JUCEApplicationBase* juce_CreateApplication() {
    return new QuillmoorGuitarApplication();
}

int main(int argc, char* argv[]) {
    // The web view's child process is this program started again; JUCE's main
    // runs the child's entry for it. Tie it to its parent first.
    quillmoor::host::GuardWebViewChildProcess(argc, argv);
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
