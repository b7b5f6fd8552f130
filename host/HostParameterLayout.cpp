/*
 * Splits the slots into built-in and custom ones, keeping table order within each group, then
 * joins them around a padded custom block.
 */
#include "host/HostParameterLayout.h"

#include <algorithm>

namespace quillmoor::host {

namespace {

// Built-in slots before the custom block: setlist presets 1-8, bank up, bank
// down, bank select, input level, output level.
constexpr std::size_t kLeadingDefaultSlots = 13;
constexpr std::size_t kCustomBlockSize = 16;

}  // namespace

std::vector<HostParameterEntry> HostParameterLayout(const std::vector<std::string>& slotIds) {
    std::vector<std::string> defaults;
    std::vector<std::string> customs;
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    for (const std::string& id : slotIds) (id.rfind("default.", 0) == 0 ? defaults : customs).push_back(id);

    std::vector<HostParameterEntry> layout;
    const std::size_t leading = std::min(kLeadingDefaultSlots, defaults.size());
    for (std::size_t i = 0; i < leading; ++i) layout.push_back({defaults[i], std::nullopt});
    for (const std::string& id : customs) layout.push_back({id, std::nullopt});
    // Numbering continues from the custom count: with 3 custom slots n runs from 3 to 15, and
    // after 13 leading defaults the rest start at index 29.
    for (std::size_t n = customs.size(); n < kCustomBlockSize; ++n)
        layout.push_back({"custom._reserved_" + std::to_string(n), "Reserved " + std::to_string(n)});
    for (std::size_t i = leading; i < defaults.size(); ++i) layout.push_back({defaults[i], std::nullopt});
    return layout;
}

}  // namespace quillmoor::host
