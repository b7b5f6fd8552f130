/*
 * Keeps descriptions and factories keyed by identifier, plus aliases that lead to an identifier,
 * all under one mutex. Register and Unregister change the maps under the exclusive lock and
 * advance the revision before releasing it, so a reader can notice a change without locking.
 * Lookups take the shared lock, turn the name into an identifier and copy out what they find.
 * Create holds the lock just long enough to copy a factory pointer.
 */
#include "engine/effects/framework/EffectRegistry.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "engine/effects/framework/PassthroughProcessor.h"

namespace raredazo {

EffectRegistry& EffectRegistry::Instance() {
    static EffectRegistry registry;
    return registry;
}

void EffectRegistry::Register(const std::string& id, EffectTypeInfo info, EffectFactory factory) {
    auto shared = std::make_shared<const EffectFactory>(std::move(factory));
    std::shared_ptr<const EffectFactory> replaced;  // destroyed after the lock is released
    std::unique_lock lock(mutex_);
    // Must run before `info` is moved into types_, which empties its alias list. An alias that
    // already led to another type now leads to `id`.
    for (const std::string& alias : info.aliases) aliases_.insert_or_assign(alias, id);
    types_.insert_or_assign(id, std::move(info));
    auto [it, inserted] = factories_.try_emplace(id, shared);
    if (!inserted) {
        // Only the pointer changes hands here; a Create call already holding the old factory can
        // still finish with it.
        replaced = std::move(it->second);
        it->second = std::move(shared);
    }
    revision_.fetch_add(1, std::memory_order_acq_rel);
}

void EffectRegistry::Unregister(const std::string& id) {
    // Declared before the lock, hence destroyed after it: destructors of state captured by the
    // factory never run while the mutex is held.
    std::shared_ptr<const EffectFactory> removed;
    std::unique_lock lock(mutex_);
    std::erase_if(aliases_, [&](const auto& entry) { return entry.second == id; });
    types_.erase(id);
    if (auto it = factories_.find(id); it != factories_.end()) {
        removed = std::move(it->second);
        factories_.erase(it);
    }
    revision_.fetch_add(1, std::memory_order_acq_rel);
}

// The caller must already hold mutex_, shared or exclusive: std::shared_mutex is not recursive, so
// locking again here would be undefined behaviour.
std::string EffectRegistry::ResolveLocked(const std::string& name) const {
    if (auto it = aliases_.find(name); it != aliases_.end()) return it->second;
    return name;
}

std::string EffectRegistry::Resolve(const std::string& name) const {
    std::shared_lock lock(mutex_);
    return ResolveLocked(name);
}

bool EffectRegistry::HasType(const std::string& name) const {
    std::shared_lock lock(mutex_);
    return factories_.contains(ResolveLocked(name));
}

std::optional<EffectTypeInfo> EffectRegistry::GetTypeInfo(const std::string& name) const {
    std::shared_lock lock(mutex_);
    if (auto it = types_.find(ResolveLocked(name)); it != types_.end()) return it->second;
    return std::nullopt;
}

std::optional<ParameterDef> EffectRegistry::FindParameter(const std::string& typeName, const std::string& key) const {
    std::shared_lock lock(mutex_);
    // A registered identifier wins over an alias of the same text.
    auto type = types_.find(typeName);
    if (type == types_.end()) {
        auto alias = aliases_.find(typeName);
        if (alias == aliases_.end()) return std::nullopt;
        type = types_.find(alias->second);
        if (type == types_.end()) return std::nullopt;
    }
    for (const ParameterDef& def : type->second.parameters) {
        if (def.key == key) return def;
    }
    return std::nullopt;
}

std::unique_ptr<EffectProcessor> EffectRegistry::Create(const std::string& name) const {
    SharedFactory factory;
    {
        std::shared_lock lock(mutex_);
        // The copied pointer keeps the factory alive if another thread replaces or unregisters the
        // type before the call below.
        if (auto it = factories_.find(ResolveLocked(name)); it != factories_.end()) factory = it->second;
    }
    // The factory runs outside the lock: it may create inner effects through the registry.
    if (factory && *factory) return (*factory)();
    return std::make_unique<PassthroughProcessor>();
}

std::vector<EffectTypeInfo> EffectRegistry::GetAllTypes() const {
    std::shared_lock lock(mutex_);
    std::vector<EffectTypeInfo> all;
    all.reserve(types_.size());
    // The map is ordered, so the result is sorted by identifier, not by registration time.
    for (const auto& [id, info] : types_) all.push_back(info);
    return all;
}

std::vector<EffectTypeInfo> EffectRegistry::GetTypesByCategory(const std::string& category) const {
    std::shared_lock lock(mutex_);
    std::vector<EffectTypeInfo> matching;
    for (const auto& [id, info] : types_) {
        if (info.category == category) matching.push_back(info);
    }
    return matching;
}

std::vector<std::string> EffectRegistry::GetCategories() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> categories;
    for (const auto& [id, info] : types_) {
        // Categories keep the order of their first appearance by identifier: types a, b, c in
        // Delay, Reverb, Delay give Delay, Reverb.
        if (std::find(categories.begin(), categories.end(), info.category) == categories.end())
            categories.push_back(info.category);
    }
    return categories;
}

}  // namespace raredazo
