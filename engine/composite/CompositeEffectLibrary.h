#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/composite/CompositeEffectDefinition.h"

namespace raredazo {

// The composite effect definitions, in library order.
// (Least form for the controller core; loading, storing and registering the
// definitions as effect types come with the composite library.)
class CompositeEffectLibrary {
public:
    void Add(CompositeEffectDefinition definition) {
        definitions.push_back(std::move(definition));
        ++revision;
    }
    const std::vector<CompositeEffectDefinition>& GetAll() const { return definitions; }
    std::optional<CompositeEffectDefinition> GetDefinition(const std::string& id) const;
    // Grows with every change of the definitions (the effect catalogue is cached by it).
    std::uint64_t Revision() const { return revision; }

private:
    std::vector<CompositeEffectDefinition> definitions;
    std::uint64_t revision = 0;
};

// The stored JSON object of a definition, its inner graph in the graph form.
nlohmann::json SerializeCompositeEffectDefinition(const CompositeEffectDefinition& definition);

}  // namespace raredazo
