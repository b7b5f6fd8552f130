/*
 * Forwards to the editor and the prefetcher, so callers of these functions need neither header.
 */
#include "host/EditorSeam.h"

#include "host/PluginEditor.h"
#include "host/PluginProcessorAdapter.h"
#include "host/Prefetcher.h"

namespace quillmoor::host {

// The caller receives a newly allocated editor.
juce::AudioProcessorEditor* CreateWebEditor(PluginProcessorAdapter& adapter) {
    return new PluginEditor(adapter);
}

void StartUiPrefetch(const juce::File& uiFolder) {
    quillmoor::editor::prefetchUiResources(uiFolder);
}

}  // namespace quillmoor::host
