#pragma once

namespace juce {
class AudioProcessor;
}

// The deliverable's one entry function: a new processor on the heap, owned by
// the caller. The CLAP wrapper calls it once for each instance the host
// creates; whatever the processor's construction throws propagates.
juce::AudioProcessor* createPluginFilter();
