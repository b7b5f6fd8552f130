/*
 * Reduces manufacturer and plug-in names to plain tokens and joins them, so that case, spacing and
 * punctuation do not change the identity.
 */
#include "engine/hosted/HostedPluginIdentity.h"

namespace raredazo::controller_detail {

std::string NormalizeHostedPluginIdentityToken(std::string_view text) {
    std::string token;
    token.reserve(text.size());
    // Starts a new dash only after a letter or digit: "Foo  Bar (2)!" becomes "foo-bar-2", and
    // text without any becomes empty.
    bool lastWasDash = false;
    for (const char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (letter) {
            token += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            lastWasDash = false;
        } else if (!token.empty() && !lastWasDash) {
            token += '-';
            lastWasDash = true;
        }
    }
    while (!token.empty() && token.back() == '-') token.pop_back();
    return token;
}

std::string BuildHostedPluginStableId(std::string_view manufacturer, std::string_view name) {
    const std::string maker = NormalizeHostedPluginIdentityToken(manufacturer);
    const std::string plugin = NormalizeHostedPluginIdentityToken(name);
    // A token cannot contain a dot, so the dot marks exactly where the two parts meet.
    if (!maker.empty() && !plugin.empty()) return maker + "." + plugin;
    return maker.empty() ? plugin : maker;
}

}  // namespace raredazo::controller_detail
