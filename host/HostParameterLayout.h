#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmoor::host {

// One host parameter in index order: the automation slot it stands for, and
// for a reserved placeholder its fixed name (other names come from the slot).
struct HostParameterEntry {
    std::string slotId;
    std::optional<std::string> placeholderName;

    bool operator==(const HostParameterEntry&) const = default;
};

// The host parameter order for the slot identifiers of the automation table
// (in table order). The first 13 default slots keep host indexes 0..12, custom
// slots follow, placeholders fill the custom block up to 16 entries, then the
// remaining default slots (the scenes), so every built-in slot keeps its host
// index whatever the number of custom slots.
std::vector<HostParameterEntry> HostParameterLayout(const std::vector<std::string>& slotIds);

}  // namespace quillmoor::host
