#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo {

using EffectFactory = std::function<std::unique_ptr<EffectProcessor>()>;

// The process-wide table of effect types: descriptions, factories and aliases.
// Registrations may run while other threads create effects and read
// descriptions; a reader/writer lock guards the maps and every lookup hands out
// copies, so a re-registration never frees something a reader still holds.
// Not for the audio path.
class EffectRegistry {
public:
    EffectRegistry() = default;
    EffectRegistry(const EffectRegistry&) = delete;
    EffectRegistry& operator=(const EffectRegistry&) = delete;

    static EffectRegistry& Instance();

    // Adds or replaces a type and maps every alias of `info` to `id`.
    void Register(const std::string& id, EffectTypeInfo info, EffectFactory factory);
    // Removes a type and every alias that points to it; `id` is not resolved.
    void Unregister(const std::string& id);

    // The identifier `name` stands for: one alias step, else the name itself.
    std::string Resolve(const std::string& name) const;
    bool HasType(const std::string& name) const;
    std::optional<EffectTypeInfo> GetTypeInfo(const std::string& name) const;
    // A copy of the type's parameter definition with exactly this key.
    std::optional<ParameterDef> FindParameter(const std::string& typeName, const std::string& key) const;
    // A new processor of the type; a pass-through for a type that is not registered.
    std::unique_ptr<EffectProcessor> Create(const std::string& name) const;

    std::vector<EffectTypeInfo> GetAllTypes() const;
    std::vector<EffectTypeInfo> GetTypesByCategory(const std::string& category) const;
    std::vector<std::string> GetCategories() const;

    // Grows by one with every Register and Unregister call.
    std::uint64_t Revision() const { return revision_.load(std::memory_order_acquire); }

private:
    using SharedFactory = std::shared_ptr<const EffectFactory>;

    std::string ResolveLocked(const std::string& name) const;

    mutable std::shared_mutex mutex_;
    std::map<std::string, EffectTypeInfo, std::less<>> types_;
    std::map<std::string, SharedFactory, std::less<>> factories_;
    std::map<std::string, std::string, std::less<>> aliases_;
    std::atomic<std::uint64_t> revision_{0};
};

}  // namespace raredazo
