// Entry points of the standalone program.
#include "host/PluginProcessorAdapter.h"
#include "host/standalone/QuillmoorGuitarApplication.h"

// JUCE's standalone holder creates its processor through this function.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new PluginProcessorAdapter(); }

juce::JUCEApplicationBase* juce_CreateApplication() { return new QuillmoorGuitarApplication(); }

int main(int argc, char* argv[]) {
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
