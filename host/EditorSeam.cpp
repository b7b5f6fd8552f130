#include "host/EditorSeam.h"

#include "host/PluginProcessorAdapter.h"

#if __has_include("host/PluginEditor.h")
#include "host/PluginEditor.h"
#define QM_HAS_WEB_EDITOR 1
#else
#define QM_HAS_WEB_EDITOR 0
#endif

#if __has_include("host/ResourceProvider.h")
#include "host/ResourceProvider.h"
#define QM_HAS_UI_PREFETCH 1
#else
#define QM_HAS_UI_PREFETCH 0
#endif

namespace quillmoor::host {

juce::AudioProcessorEditor* CreateWebEditor(PluginProcessorAdapter& adapter) {
#if QM_HAS_WEB_EDITOR
    return new PluginEditor(adapter);
#else
    return new juce::GenericAudioProcessorEditor(adapter);
#endif
}

void StartUiPrefetch([[maybe_unused]] const juce::File& uiFolder) {
#if QM_HAS_UI_PREFETCH
    quillmoor::editor::prefetchUiResources(uiFolder);
#endif
}

}  // namespace quillmoor::host
