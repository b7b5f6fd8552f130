#pragma once

#include <cstdint>

// Whether closing the main window quits at once or first asks the page what to
// do with unsaved edits (save, discard or stay). The page answers through the
// adapter; a page that never answers (hung, or gone) must not keep the program
// open, so a close after kAnswerTimeoutMs without an answer quits. Message thread.
class QuitQuestion {
public:
    static constexpr std::uint32_t kAnswerTimeoutMs = 10000;

    // True when this close should ask the page (and the question counts as
    // asked from nowMs); false when it should quit now.
    bool shouldAsk(bool unsavedEdits, bool pageLoaded, std::uint32_t nowMs);
    // The page answered (either way): the next close starts afresh.
    void answered() { pending = false; }

private:
    bool pending = false;
    std::uint32_t askedAtMs = 0;
};
