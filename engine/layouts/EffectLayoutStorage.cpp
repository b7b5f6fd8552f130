#include "engine/layouts/EffectLayoutStorage.h"

#include <exception>
#include <fstream>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/layouts/LayoutFiles.h"
#include "engine/controller/PluginController.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace controller_detail {

fs::path ResolveLayoutContentDir(const FileSystem& fileSystem) {
    return fileSystem.ResolveSettingsDirectory() / "layouts" / "content";
}

fs::path ResolveSharedLayoutImagesDir(const FileSystem& fileSystem) {
    return ResolveLayoutContentDir(fileSystem) / "images";
}

fs::path ResolveLayoutDir(const FileSystem& fileSystem, const std::string& layoutId) {
    return ResolveLayoutContentDir(fileSystem) / fs::u8path(util::SanitizeFilename(layoutId));
}

fs::path ResolveLayoutFilePath(const FileSystem& fileSystem, const std::string& layoutId) {
    return ResolveLayoutDir(fileSystem, layoutId) / "layout.json";
}

fs::path ResolveEffectLayoutsSettingsPath(const FileSystem& fileSystem) {
    return fileSystem.ResolveSettingsDirectory() / "layouts" / "indexes" / "effect-layouts.json";
}

fs::path ResolveFactoryLayoutDir(const fs::path& bundledAssets) {
    return bundledAssets.empty() ? fs::path() : bundledAssets / "ui" / "assets" / "layouts";
}

std::string BuildLayoutLookupKey(const std::string& effectType, const std::string& blendId) {
    return blendId.empty() ? effectType : effectType + "::" + blendId;
}

bool IsReservedLayoutId(const std::string& layoutId) { return util::SanitizeFilename(layoutId) == "images"; }

json LoadEffectLayoutsSettings(const FileSystem& fileSystem) {
    const json fallback = {{"version", 1}, {"associations", json::object()}};
    try {
        const fs::path path = ResolveEffectLayoutsSettingsPath(fileSystem);
        std::error_code error;
        if (!fs::exists(path, error))
            return fallback;
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return fallback;
        json document = json::parse(in);
        if (!document.is_object())
            return fallback;
        const auto associations = document.find("associations");
        if (associations == document.end() || !associations->is_object())
            document["associations"] = json::object();
        const auto version = document.find("version");
        if (version == document.end() || !version->is_number())
            document["version"] = 1;
        return document;
    } catch (const std::exception&) {
        return fallback;
    }
}

bool SaveEffectLayoutsSettings(const FileSystem& fileSystem, const json& document) {
    try {
        const fs::path path = ResolveEffectLayoutsSettingsPath(fileSystem);
        fileSystem.EnsureDirectory(path.parent_path());
        // nlohmann's objects are std::maps: members come out sorted byte-wise.
        const std::string text = document.dump(2, ' ', false, json::error_handler_t::strict);
        return util::WriteTextFileAtomic(path, text);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace controller_detail

bool PluginController::SaveLayoutToFile(const std::string& layoutId, const json& layout) {
    fileSystem.EnsureDirectory(controller_detail::ResolveLayoutDir(fileSystem, layoutId));
    const bool stored = Store().Put("layout", layoutId, layout);
    AppendSessionLog((stored ? "Layout saved: " : "Failed to save layout: ") + layout_files::ForLog(layoutId));
    return stored;
}

}  // namespace raredazo
