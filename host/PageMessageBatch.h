#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::editor {

// Engine messages on their way to the page, handed over in batches: every
// script evaluation in the web view wakes three processes and costs the page
// far more than the message it carries, so the messages that are ready
// together go out in one script, in the order they came.
//
// Most messages go out at the next turn of the message loop, together with
// whatever else was sent in the same turn. The periodic telemetry may wait a
// little for company, never longer than the page takes to show it: the meters
// are redrawn at most every kLevelsHoldMs, so level, analyser, spectrum and
// panner readings wait up to that; the DSP figures are shown as text, redrawn
// at most every kReadoutHoldMs, and a level message equal to the one before it
// changes nothing on screen, so those wait up to that. Every message is
// delivered; none is merged with another or dropped.
class PageMessageBatch {
public:
    static constexpr std::uint32_t kLevelsHoldMs = 100;
    static constexpr std::uint32_t kReadoutHoldMs = 250;

    // Queues a message. True when it should go out at the next turn of the
    // message loop; false when it may wait for a due() batch.
    bool add(std::string_view json);

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }

    // Whether the queued messages should go now, at `nowMs` (a wrapping
    // millisecond counter): the last batch went out at least as long ago as
    // the shortest wait any of them allows, or none has gone out yet.
    bool due(std::uint32_t nowMs) const;

    // The one script that delivers every queued message, each through the same
    // guarded call of window.IPlugReceiveData that a single message gets; the
    // queue is empty afterwards. Empty when nothing was queued.
    std::string takeScript(std::uint32_t nowMs);

private:
    // How long a message may wait, or nothing when it should not wait at all.
    // The engine writes members in key order, so "type" is the last member.
    std::optional<std::uint32_t> allowedWait(std::string_view json) const;

    std::string script_;
    std::size_t count_ = 0;
    std::uint32_t wait_ = kReadoutHoldMs;  // shortest wait of the queued messages
    std::string lastLevels_;               // the last level message queued
    std::uint32_t lastTakeMs_ = 0;
    bool taken_ = false;
};

}  // namespace quillmoor::editor
