#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class PluginProcessorAdapter;

// Where the adapter meets the web UI host editor: the editor of both
// deliverables and the prefetch of the page's first files.
namespace quillmoor::host {

juce::AudioProcessorEditor* CreateWebEditor(PluginProcessorAdapter& adapter);
void StartUiPrefetch(const juce::File& uiFolder);

}  // namespace quillmoor::host
