/*
 * Joins engine messages into one script and tracks how long it may wait. Each added message can
 * shorten that wait but not lengthen it. Taking the script restarts the clock that due reads.
 */
#include "host/PageMessageBatch.h"

#include <algorithm>
#include <array>

#include "engine/controller/UiBridge.h"

namespace quillmoor::editor {

namespace {

constexpr std::string_view kLevelsEnd = R"("type":"sld"})";

}  // namespace

std::optional<std::uint32_t> PageMessageBatch::allowedWait(std::string_view json) const {
    if (json.ends_with(kLevelsEnd)) return json == lastLevels_ ? kReadoutHoldMs : kLevelsHoldMs;
    if (json.ends_with(R"("type":"dspPerformance"})")) return kReadoutHoldMs;
    static constexpr std::array<std::string_view, 4> kReadingEnds = {
        R"("type":"sldA"})", R"("type":"sldRoster"})", R"("type":"sldS"})", R"("type":"spatialPosition"})"};
    for (const auto end : kReadingEnds)
        if (json.ends_with(end)) return kLevelsHoldMs;
    return std::nullopt;
}

bool PageMessageBatch::add(std::string_view json) {
    // Must run before lastLevels_ is updated, or every level message would equal itself and get
    // the longer wait.
    const std::optional<std::uint32_t> wait = allowedWait(json);
    if (json.ends_with(kLevelsEnd)) lastLevels_.assign(json);
    script_ += raredazo::ui::BuildIPlugReceiveScript(json);
    ++count_;
    // A message that may not wait counts as 0, which makes the whole batch due.
    wait_ = std::min(wait_, wait.value_or(0));
    return !wait.has_value();
}

bool PageMessageBatch::due(std::uint32_t nowMs) const {
    if (count_ == 0) return false;
    // Unsigned subtraction survives the counter's wrap: from 0xFFFFFFF0 to 0x54 is 100 ms.
    return !taken_ || nowMs - lastTakeMs_ >= wait_;
}

std::string PageMessageBatch::takeScript(std::uint32_t nowMs) {
    std::string script;
    script.swap(script_);
    count_ = 0;
    wait_ = kReadoutHoldMs;
    lastTakeMs_ = nowMs;
    taken_ = true;
    return script;
}

}  // namespace quillmoor::editor
