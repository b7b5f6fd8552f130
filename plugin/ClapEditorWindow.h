#pragma once

#include <cstdint>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include <clap/ext/gui.h>

namespace quillmoor::clap {

// The processor's editor embedded in a window of the host (X11 only). The
// editor is made when the host creates the GUI, placed into the host's window
// by SetParent and deleted with this object. Sizes are the editor's own, in
// pixels; when the editor resizes itself the host is asked to follow.
class ClapEditorWindow final : private juce::ComponentListener {
public:
    ClapEditorWindow(juce::AudioProcessor& processor, const clap_host_t* host, const clap_host_gui_t* hostGui);
    ~ClapEditorWindow() override;

    // False when the processor made no editor.
    bool Create();

    bool GetSize(uint32_t& width, uint32_t& height) const;
    bool CanResize() const;
    bool GetResizeHints(clap_gui_resize_hints_t& hints) const;
    bool AdjustSize(uint32_t& width, uint32_t& height) const;
    bool SetSize(uint32_t width, uint32_t height);
    bool SetParent(unsigned long x11Window);
    bool Show();
    bool Hide();

private:
    void componentMovedOrResized(juce::Component& component, bool wasMoved, bool wasResized) override;

    juce::AudioProcessor& mProcessor;
    const clap_host_t* mHost;
    const clap_host_gui_t* mHostGui;
    std::unique_ptr<juce::AudioProcessorEditor> mEditor;
    bool mResizingForHost = false;
};

}  // namespace quillmoor::clap
