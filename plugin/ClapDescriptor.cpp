#include "plugin/ClapDescriptor.h"

namespace quillmoor::clap {
namespace {

const char* kFeatures[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, nullptr};

// The CLAP version is the one the plug-in is written against, not the one of
// the headers it was compiled with.
const clap_plugin_descriptor_t kDescriptor = {
    {1, 2, 0}, kPluginId, "Quillmoor Guitar", "Quillmoor", "", "", "", "1.6.0", "Quillmoor Guitar", kFeatures,
};

}  // namespace

const clap_plugin_descriptor_t& PluginDescriptor() {
    return kDescriptor;
}

}  // namespace quillmoor::clap
