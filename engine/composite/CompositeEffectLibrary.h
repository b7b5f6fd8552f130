#pragma once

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
    void Add(CompositeEffectDefinition definition) { definitions.push_back(std::move(definition)); }
    const std::vector<CompositeEffectDefinition>& GetAll() const { return definitions; }
    std::optional<CompositeEffectDefinition> GetDefinition(const std::string& id) const;

private:
    std::vector<CompositeEffectDefinition> definitions;
};

// The stored JSON object of a definition, its inner graph in the graph form.
nlohmann::json SerializeCompositeEffectDefinition(const CompositeEffectDefinition& definition);

}  // namespace raredazo
