/*
 * Builds effect descriptions, registers them and fills presets for the catalogue's registration
 * functions.
 */
#include "engine/effects/catalog/CatalogEntry.h"

#include <memory>
#include <string>
#include <utility>

namespace raredazo::catalog {

EffectTypeInfo NewEntry(const char* id, std::initializer_list<const char*> aliases, const char* name,
                        const char* category, const char* description) {
    EffectTypeInfo info;
    info.id = id;
    info.aliases.assign(aliases.begin(), aliases.end());
    info.name = name;
    info.category = category;
    info.description = description;
    info.requiresResource = false;
    return info;
}

void Register(EffectTypeInfo info, EffectFactory factory) {
    // Copied before the call: info is moved from in the same argument list, and evaluation order
    // there is unspecified.
    const std::string id = info.id;
    EffectRegistry::Instance().Register(id, std::move(info), std::move(factory));
}

void Put(EffectPresetDefinition& preset, const char* key, double value) {
    // Repeating a key overwrites its value but lists the key twice in the order.
    preset.parameters[key] = value;
    preset.parameterOrder.emplace_back(key);
}

}  // namespace raredazo::catalog
