#include "engine/resources/ResourceFiles.h"

#include <system_error>

#include "engine/foundation/FileIO.h"
#include "engine/hosted/PluginPath.h"

namespace raredazo::controller_detail {

bool ShouldHashResourceFile(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::is_regular_file(status);
}

std::string InferPluginFormatFromPath(const std::filesystem::path& path) {
    return pluginpath::PluginFormatId(pluginpath::PluginFormatFromPath(path));
}

std::string DefaultResourceExtension(const std::string& resourceType) {
    if (resourceType == "nam")
        return ".nam";
    if (resourceType == "ir")
        return ".wav";
    if (resourceType == "wasm")
        return ".wasm";
    return ".bin";
}

std::string ShortHash(const std::string& hash) { return hash.substr(0, 12); }

std::string ComparableLibraryPath(const std::filesystem::path& path) {
    return util::PathToUtf8(path.lexically_normal());
}

}  // namespace raredazo::controller_detail
