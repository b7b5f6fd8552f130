#include "engine/layouts/EffectLayoutStorage.h"

#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/foundation/Sha256.h"
#include "engine/layouts/LayoutFiles.h"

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

namespace {

// A name that every file system takes whole.
constexpr std::size_t kMaxPlainFolderName = 255;
constexpr std::size_t kMaxFolderStem = 64;

// The name a layout's folder had before names told identifiers apart.
std::string LegacyLayoutFolderName(const std::string& layoutId) {
    return util::SanitizeFilename(layoutId);
}

}  // namespace

std::string LayoutFolderName(const std::string& layoutId) {
    // An identifier that sanitising leaves as it is names its own folder, as it
    // always has, so stored images stay where they are. Any other would share
    // its sanitised name with others ("LC/..", "../LC" and "LC" all read "LC"):
    // it gets that name cut to a stem, "~" and the start of a SHA-256 of the
    // exact identifier. Sanitising never keeps "~", so no such name equals a
    // kept one, and no chosen identifier can be made to share another's.
    const std::string sanitised = util::SanitizeFilename(layoutId);
    if (sanitised == layoutId && sanitised.size() <= kMaxPlainFolderName) return sanitised;
    return sanitised.substr(0, kMaxFolderStem) + "~" + util::Sha256Hex(layoutId).substr(0, 32);
}

fs::path ResolveLayoutDir(const FileSystem& fileSystem, const std::string& layoutId) {
    return ResolveLayoutContentDir(fileSystem) / util::PathFromUtf8(LayoutFolderName(layoutId));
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

bool IsReservedLayoutId(const std::string& layoutId) {
    return util::SanitizeFilename(layoutId) == "images";
}

void MoveLegacyLayoutFolders(const FileSystem& fileSystem, const std::vector<std::string>& storedIds) {
    // Which stored identifiers once read each sanitised name. A name that a
    // clean identifier still owns, or that two stored layouts shared, is left
    // alone: its images cannot be told apart.
    std::map<std::string, std::vector<std::string>> byLegacyName;
    std::set<std::string> keptNames;
    for (const std::string& id : storedIds) {
        if (LayoutFolderName(id) == LegacyLayoutFolderName(id))
            keptNames.insert(LegacyLayoutFolderName(id));
        else
            byLegacyName[LegacyLayoutFolderName(id)].push_back(id);
    }
    const fs::path content = ResolveLayoutContentDir(fileSystem);
    for (const auto& [name, ids] : byLegacyName) {
        if (ids.size() != 1 || keptNames.count(name) != 0 || name == "images") continue;
        const fs::path from = content / util::PathFromUtf8(name);
        const fs::path to = ResolveLayoutDir(fileSystem, ids.front());
        // A save under the new name may have made the folder already, empty.
        std::error_code error;
        if (!fs::is_directory(from, error)) continue;
        if (fs::is_directory(to, error) && fs::is_empty(to, error)) fs::remove(to, error);
        if (!fs::exists(to, error)) fs::rename(from, to, error);
    }
}

json LoadEffectLayoutsSettings(const FileSystem& fileSystem) {
    const json fallback = {{"version", 1}, {"associations", json::object()}};
    try {
        const fs::path path = ResolveEffectLayoutsSettingsPath(fileSystem);
        std::error_code error;
        if (!fs::exists(path, error)) return fallback;
        std::ifstream in(path, std::ios::binary);
        if (!in) return fallback;
        json document = json_read::ParseDocument(in);
        if (!document.is_object()) return fallback;
        const auto associations = document.find("associations");
        if (associations == document.end() || !associations->is_object()) document["associations"] = json::object();
        const auto version = document.find("version");
        if (version == document.end() || !version->is_number()) document["version"] = 1;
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
