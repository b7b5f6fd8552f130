#include "engine/hosted/PluginPath.h"

namespace raredazo::pluginpath {

std::string PluginBrowseFilters() {
    return "*.vst3;*.component;*.appex;*.lv2;*.vst;*.so;*.ttl";
}

}  // namespace raredazo::pluginpath
