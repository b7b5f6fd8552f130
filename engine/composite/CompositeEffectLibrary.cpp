#include "engine/composite/CompositeEffectLibrary.h"

#include <algorithm>

#include "engine/effects/catalog/EffectCatalogJson.h"

namespace raredazo {

std::optional<CompositeEffectDefinition> CompositeEffectLibrary::GetDefinition(const std::string& id) const {
    const auto it = std::find_if(definitions.begin(), definitions.end(),
                                 [&](const CompositeEffectDefinition& d) { return d.id == id; });
    if (it == definitions.end())
        return std::nullopt;
    return *it;
}

nlohmann::json SerializeCompositeEffectDefinition(const CompositeEffectDefinition& definition) {
    nlohmann::json exposedParams = nlohmann::json::array();
    for (const ExposedParameter& p : definition.exposedParams)
        exposedParams.push_back({{"paramId", p.paramId},
                                 {"displayName", p.displayName},
                                 {"nodeId", p.nodeId},
                                 {"nodeParamKey", p.nodeParamKey},
                                 {"min", p.minValue},
                                 {"max", p.maxValue},
                                 {"default", p.defaultValue},
                                 {"unit", p.unit},
                                 {"curve", p.curve}});
    nlohmann::json exposedResources = nlohmann::json::array();
    for (const ExposedResource& r : definition.exposedResources)
        exposedResources.push_back(effect_catalog::ExposedResourceToJson(r));
    return {{"id", definition.id},
            {"name", definition.name},
            {"category", definition.category},
            {"description", definition.description},
            {"author", definition.author},
            {"tags", definition.tags},
            {"version", definition.version},
            {"innerGraph", SerializeSignalGraph(definition.innerGraph)},
            {"exposedParams", std::move(exposedParams)},
            {"exposedResources", std::move(exposedResources)},
            {"layout", definition.layout},
            {"createdAt", definition.createdAt},
            {"modifiedAt", definition.modifiedAt}};
}

}  // namespace raredazo
