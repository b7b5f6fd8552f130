#include "engine/presets/PresetStorage.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace raredazo {

namespace {

nlohmann::json SceneToJson(const PresetScene& scene) {
    return {{"id", scene.id}, {"title", scene.title}, {"graph", SerializeSignalGraph(scene.graph)}};
}

}  // namespace

std::string PresetStorage::SerializeToJson(const Preset& preset) {
    nlohmann::json scenes = nlohmann::json::array();
    for (const PresetScene& scene : preset.scenes)
        scenes.push_back(SceneToJson(scene));
    nlohmann::json doc = {{"id", preset.id},
                          {"name", preset.name},
                          {"author", preset.author},
                          {"category", preset.category},
                          {"description", preset.description},
                          {"version", preset.version},
                          {"createdAt", preset.createdAt},
                          {"modifiedAt", preset.modifiedAt},
                          {"tags", preset.tags},
                          {"graph", SerializeSignalGraph(preset.graph)},
                          {"scenes", std::move(scenes)}};
    if (preset.globalSignalChain)
        doc["globalSignalChain"] = *preset.globalSignalChain;
    if (preset.designedPeakInputDbfs)
        doc["designedPeakInputDbfs"] = *preset.designedPeakInputDbfs;
    return doc.dump();
}

std::optional<Preset> PresetStorage::DeserializeFromJson(const std::string& text) {
    try {
        const nlohmann::json doc = nlohmann::json::parse(text);
        if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string())
            return std::nullopt;
        Preset preset;
        preset.id = doc["id"].get<std::string>();
        preset.name = doc.value("name", std::string());
        preset.author = doc.value("author", std::string());
        preset.category = doc.value("category", std::string());
        preset.description = doc.value("description", std::string());
        preset.version = doc.value("version", 1);
        preset.createdAt = doc.value("createdAt", std::string());
        preset.modifiedAt = doc.value("modifiedAt", std::string());
        if (doc.contains("tags"))
            preset.tags = doc["tags"].get<std::vector<std::string>>();
        if (doc.contains("graph"))
            preset.graph = DeserializeSignalGraph(doc["graph"]);
        if (doc.contains("scenes"))
            for (const nlohmann::json& s : doc["scenes"])
                preset.scenes.push_back({s.value("id", std::string()), s.value("title", std::string()),
                                         s.contains("graph") ? DeserializeSignalGraph(s["graph"]) : SignalGraph{}});
        return preset;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Preset> PresetStorage::LoadFromFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return DeserializeFromJson(text.str());
}

}  // namespace raredazo
