#include "host/WebViewTimerSlack.h"

#include <sys/prctl.h>

#include <juce_gui_basics/juce_gui_basics.h>

namespace quillmoor::host {

WideTimerSlackForWebViewReader::WideTimerSlackForWebViewReader() {
    // JUCE reads the displays the first time they are asked for, and waits
    // for a gsettings process in short sleeps, which a wide slack would
    // stretch: read here first. The program has read them already for its
    // first window; a plug-in's first editor may not have.
    juce::Desktop::getInstance().getDisplays();
    const int current = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (current <= 0) return;
    saved = static_cast<unsigned long>(current);
    widened = ::prctl(PR_SET_TIMERSLACK, kSlackNs, 0, 0, 0) == 0;
}

WideTimerSlackForWebViewReader::~WideTimerSlackForWebViewReader() {
    end();
}

void WideTimerSlackForWebViewReader::end() {
    if (!widened) return;
    widened = false;
    ::prctl(PR_SET_TIMERSLACK, saved, 0, 0, 0);
}

void UseOrdinaryTimerSlack() {
    ::prctl(PR_SET_TIMERSLACK, kOrdinaryTimerSlackNs, 0, 0, 0);
}

}  // namespace quillmoor::host
