#pragma once

#include <string>
#include <string_view>

// The stable identity of a hosted plug-in, by which the same plug-in picked at
// another place maps to the same library entry.
namespace raredazo::controller_detail {

// ASCII letters and digits lower-cased; every run of other bytes one "-" (none
// at the start); no "-" at the end.
std::string NormalizeHostedPluginIdentityToken(std::string_view text);

// "<manufacturer token>.<name token>", or the one token that is not empty.
std::string BuildHostedPluginStableId(std::string_view manufacturer, std::string_view name);

}  // namespace raredazo::controller_detail
