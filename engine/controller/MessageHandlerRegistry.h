#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace raredazo {

// Message type to handler, through which the controller's services receive
// their own UI messages. Filled while the controller is constructed, read-only
// afterwards.
class MessageHandlerRegistry {
public:
    using Handler = std::function<void(const nlohmann::json&)>;

    // False, and nothing stored, for an empty type, an empty handler or a type
    // already registered (the earlier handler stays).
    bool Register(std::string type, Handler handler);
    // False when the type is not registered; otherwise runs its handler (which
    // may throw) and answers true.
    bool Dispatch(const std::string& type, const nlohmann::json& message) const;
    bool Handles(const std::string& type) const;
    // Every registered type in ascending byte order.
    std::vector<std::string> Types() const;

private:
    std::unordered_map<std::string, Handler> handlers;
};

}  // namespace raredazo
