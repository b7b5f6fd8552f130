/*
 * Keeps one handler per message type in a hash map; Dispatch runs it synchronously, so its
 * exceptions reach the caller.
 */
#include "engine/controller/MessageHandlerRegistry.h"

#include <algorithm>

namespace raredazo {

bool MessageHandlerRegistry::Register(std::string type, Handler handler) {
    if (type.empty() || !handler) return false;
    // emplace leaves an existing entry alone and reports it with `second` false.
    return handlers.emplace(std::move(type), std::move(handler)).second;
}

bool MessageHandlerRegistry::Dispatch(const std::string& type, const nlohmann::json& message) const {
    const auto it = handlers.find(type);
    if (it == handlers.end()) return false;
    it->second(message);
    return true;
}

bool MessageHandlerRegistry::Handles(const std::string& type) const {
    return handlers.count(type) != 0;
}

std::vector<std::string> MessageHandlerRegistry::Types() const {
    std::vector<std::string> types;
    types.reserve(handlers.size());
    for (const auto& [type, handler] : handlers) types.push_back(type);
    // The map iterates in no fixed order, so only this sort makes the list repeatable.
    std::sort(types.begin(), types.end());
    return types;
}

}  // namespace raredazo
