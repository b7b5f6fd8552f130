#include "plugin/ClapEditorWindow.h"

#include <algorithm>

#include "plugin/X11ErrorTrap.h"

namespace quillmoor::clap {

ClapEditorWindow::ClapEditorWindow(juce::AudioProcessor& processor, const clap_host_t* host,
                                   const clap_host_gui_t* hostGui)
    : mProcessor(processor), mHost(host), mHostGui(hostGui) {}

ClapEditorWindow::~ClapEditorWindow() {
    if (mEditor == nullptr) return;
    // The teardown's X errors must not reach the host's handler.
    const X11ErrorTrap trap;
    mEditor->removeComponentListener(this);
    // The editor goes while its window is still on the desktop, and takes that
    // window with it only at its very end. On its way out the web view asks
    // its process to end and gives that process's window, which sits inside
    // ours, back to the root window. Removing our window first would destroy
    // the web view's window with it, under a process that still draws to it
    // and sets its properties. The editor also tells its processor.
    mEditor.reset();
}

bool ClapEditorWindow::Create() {
    const X11ErrorTrap trap;
    mEditor.reset(mProcessor.createEditorIfNeeded());
    if (mEditor == nullptr) return false;
    mEditor->addComponentListener(this);
    return true;
}

bool ClapEditorWindow::GetSize(uint32_t& width, uint32_t& height) const {
    if (mEditor == nullptr) return false;
    width = static_cast<uint32_t>(std::max(0, mEditor->getWidth()));
    height = static_cast<uint32_t>(std::max(0, mEditor->getHeight()));
    return true;
}

bool ClapEditorWindow::CanResize() const {
    return mEditor != nullptr && mEditor->isResizable();
}

bool ClapEditorWindow::GetResizeHints(clap_gui_resize_hints_t& hints) const {
    if (!CanResize()) return false;
    hints.can_resize_horizontally = true;
    hints.can_resize_vertically = true;
    hints.preserve_aspect_ratio = false;
    hints.aspect_ratio_width = 1;
    hints.aspect_ratio_height = 1;
    if (auto* constrainer = mEditor->getConstrainer();
        constrainer != nullptr && constrainer->getFixedAspectRatio() > 0.0) {
        hints.preserve_aspect_ratio = true;
        hints.aspect_ratio_width = static_cast<uint32_t>(constrainer->getFixedAspectRatio() * 1000.0);
        hints.aspect_ratio_height = 1000;
    }
    return true;
}

bool ClapEditorWindow::AdjustSize(uint32_t& width, uint32_t& height) const {
    if (!CanResize()) return false;
    auto bounds = juce::Rectangle<int>(static_cast<int>(std::min<uint32_t>(width, 1u << 16)),
                                       static_cast<int>(std::min<uint32_t>(height, 1u << 16)));
    if (auto* constrainer = mEditor->getConstrainer()) {
        constrainer->checkBounds(bounds, mEditor->getBounds(),
                                 juce::Desktop::getInstance().getDisplays().getTotalBounds(true), false, false, true,
                                 true);
    }
    width = static_cast<uint32_t>(bounds.getWidth());
    height = static_cast<uint32_t>(bounds.getHeight());
    return true;
}

bool ClapEditorWindow::SetSize(uint32_t width, uint32_t height) {
    if (mEditor == nullptr) return false;
    const X11ErrorTrap trap;
    const juce::ScopedValueSetter<bool> resizing(mResizingForHost, true);
    mEditor->setSize(static_cast<int>(std::min<uint32_t>(width, 1u << 16)),
                     static_cast<int>(std::min<uint32_t>(height, 1u << 16)));
    return true;
}

bool ClapEditorWindow::SetParent(unsigned long x11Window) {
    if (mEditor == nullptr || x11Window == 0) return false;
    // A window made on a server without a window manager names atoms that do
    // not exist there (BadAtom): no error of ours may reach the host.
    const X11ErrorTrap trap;
    mEditor->setOpaque(true);
    mEditor->addToDesktop(0, reinterpret_cast<void*>(static_cast<uintptr_t>(x11Window)));
    return mEditor->isOnDesktop();
}

bool ClapEditorWindow::Show() {
    if (mEditor == nullptr) return false;
    const X11ErrorTrap trap;
    mEditor->setVisible(true);
    return true;
}

bool ClapEditorWindow::Hide() {
    if (mEditor == nullptr) return false;
    const X11ErrorTrap trap;
    mEditor->setVisible(false);
    return true;
}

void ClapEditorWindow::componentMovedOrResized(juce::Component& component, bool, bool wasResized) {
    if (!wasResized || mResizingForHost || mHostGui == nullptr || mHostGui->request_resize == nullptr) return;
    mHostGui->request_resize(mHost, static_cast<uint32_t>(component.getWidth()),
                             static_cast<uint32_t>(component.getHeight()));
}

}  // namespace quillmoor::clap
