// The library's entry: the one symbol a CLAP host looks for. Its factory offers
// exactly one plug-in and makes each instance's processor with the
// deliverable's createPluginFilter.
#include <cstring>
#include <exception>
#include <memory>

#include <clap/entry.h>
#include <clap/plugin-factory.h>

#include "plugin/ClapDescriptor.h"
#include "plugin/ClapPluginInstance.h"
#include "plugin/PluginEntry.h"

namespace quillmoor::clap {
namespace {

void LogCreationFailure(const char* reason) {
    juce::Logger::outputDebugString(juce::String("[ClapWrapper] creating the plug-in failed: ") + reason);
}

// The checks run before construction, so a refused request costs nothing. Past them, success is a
// pointer the host owns and every failure is a null.
const clap_plugin_t* CreatePlugin(const clap_plugin_factory_t*, const clap_host_t* host, const char* pluginId) {
    // Refused before any processor exists.
    if (host == nullptr || pluginId == nullptr || std::strcmp(pluginId, kPluginId) != 0) return nullptr;
    // Passes for a host of major version 1 or later; the 0.x versions are turned away.
    if (!clap_version_is_compatible(host->clap_version)) return nullptr;
    // The host calls this through a C function pointer, so no exception may leave it. The
    // instance's constructor throws when no processor was made, for one.
    try {
        auto* instance =
            new ClapPluginInstance(host, [] { return std::unique_ptr<juce::AudioProcessor>(createPluginFilter()); });
        // No smart pointer keeps the instance: it deletes itself when the host calls the plug-in's
        // destroy.
        return instance->Plugin();
    } catch (const std::exception& e) {
        LogCreationFailure(e.what());
    } catch (...) {
        LogCreationFailure("unknown exception");
    }
    return nullptr;
}

const clap_plugin_factory_t kFactory = {
    [](const clap_plugin_factory_t*) -> uint32_t { return 1; },
    [](const clap_plugin_factory_t*, uint32_t index) -> const clap_plugin_descriptor_t* {
        return index == 0 ? &PluginDescriptor() : nullptr;
    },
    CreatePlugin,
};

// Nothing to set up for the library as a whole: each instance's message loop holds its own JUCE
// initialiser.
bool EntryInit(const char*) {
    return true;
}
void EntryDeinit() {}
const void* EntryGetFactory(const char* factoryId) {
    return factoryId != nullptr && std::strcmp(factoryId, CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : nullptr;
}

}  // namespace
}  // namespace quillmoor::clap

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    {1, 2, 0},
    quillmoor::clap::EntryInit,
    quillmoor::clap::EntryDeinit,
    quillmoor::clap::EntryGetFactory,
};
