#pragma once

#include <string>

// The stable identity of a hosted plug-in, by which the same plug-in picked at
// another place maps to the same library entry.
namespace raredazo::controller_detail {

// ASCII letters and digits lower-cased; every run of other bytes one "-" (none
// at the start); no "-" at the end.
std::string NormalizeHostedPluginIdentityToken(const std::string& text);

// "<manufacturer token>.<name token>", or the one token that is not empty.
std::string BuildHostedPluginStableId(const std::string& manufacturer, const std::string& name);

}  // namespace raredazo::controller_detail
