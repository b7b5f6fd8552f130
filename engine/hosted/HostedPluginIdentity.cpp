#include "engine/hosted/HostedPluginIdentity.h"

namespace raredazo::controller_detail {

std::string NormalizeHostedPluginIdentityToken(const std::string& text) {
    std::string token;
    token.reserve(text.size());
    bool pendingHyphen = false;
    for (const char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter) {
            pendingHyphen = !token.empty();
            continue;
        }
        if (pendingHyphen)
            token += '-';
        pendingHyphen = false;
        token += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return token;
}

std::string BuildHostedPluginStableId(const std::string& manufacturer, const std::string& name) {
    const std::string maker = NormalizeHostedPluginIdentityToken(manufacturer);
    const std::string plugin = NormalizeHostedPluginIdentityToken(name);
    if (!maker.empty() && !plugin.empty())
        return maker + "." + plugin;
    return maker.empty() ? plugin : maker;
}

}  // namespace raredazo::controller_detail
