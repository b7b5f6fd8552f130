#include "host/standalone/QuitQuestion.h"

bool QuitQuestion::shouldAsk(bool unsavedEdits, bool pageLoaded, std::uint32_t nowMs) {
    if (!unsavedEdits || !pageLoaded) return false;
    // Unsigned difference: the millisecond counter may wrap between the two.
    if (pending && nowMs - askedAtMs >= kAnswerTimeoutMs) {
        pending = false;
        return false;
    }
    // A close while the question is open asks again; the page shows one dialog.
    if (!pending) askedAtMs = nowMs;
    pending = true;
    return true;
}
