#include "plugin/PluginEntry.h"

#include "host/PluginProcessorAdapter.h"

// Called by the CLAP wrapper once per instance. The wrapper names no wrapper
// type, so the adapter knows it is not the standalone program: no audio device
// settings, and the channel counts are the buses the host negotiated.
juce::AudioProcessor* createPluginFilter() { return new PluginProcessorAdapter(); }
