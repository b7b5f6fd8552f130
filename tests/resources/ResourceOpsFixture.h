#pragma once

// A controller whose edited preset runs in its own mixer slot, with the page
// loaded, for the resource library's request handlers.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/foundation/Base64.h"
#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {

inline constexpr const char* kNamAmpType = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";
inline constexpr const char* kNamBlendType = "8a22c0f8-413b-42c1-b9ba-d543cf011d9e";
inline constexpr const char* kNamFxType = "c3263344-65e4-4b7e-b102-ea625700e12f";
inline constexpr const char* kIrCabinetType = "94fa2577-e904-43b8-968b-9c569c511160";
inline constexpr const char* kOverdriveType = "fa9e05a8-168a-4293-aa91-6b770de3da1d";

inline std::string Base64Of(const std::string& text) {
    return util::EncodeBase64({text.begin(), text.end()});
}

// A reference to a library entry, or to a file when `id` is empty.
inline ResourceRef LibraryRef(const std::string& type, const std::string& id, const std::filesystem::path& file = {}) {
    ResourceRef ref;
    ref.resourceType = type;
    ref.resourceId = id;
    ref.filePath = file;
    return ref;
}

inline GraphNode Node(const std::string& id, const std::string& type, std::vector<ResourceRef> resources = {}) {
    GraphNode node;
    node.id = id;
    node.type = type;
    node.resources = std::move(resources);
    return node;
}

// "__input__" → nodes in order → "__output__".
inline SignalGraph ChainOf(const std::vector<GraphNode>& nodes) {
    SignalGraph graph;
    GraphNode input = Node("__input__", "input");
    graph.nodes.push_back(input);
    std::string previous = "__input__";
    for (const GraphNode& node : nodes) {
        graph.nodes.push_back(node);
        graph.edges.push_back({previous, node.id, 0, 0, 1.0});
        previous = node.id;
    }
    graph.nodes.push_back(Node("__output__", "output"));
    graph.edges.push_back({previous, "__output__", 0, 0, 1.0});
    return graph;
}

class ResourceOpsFixture : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
        controller->Prepare(48000.0, 128);
        LoadPage();
        host.ClearSent();
    }

    // Makes a preset of the graph the edited one, running in its own slot.
    void StartPreset(const SignalGraph& graph, const std::string& name = "Edited", const std::string& id = "p-edit") {
        Preset preset;
        preset.id = id;
        preset.name = name;
        preset.graph = graph;
        controller->workingPreset = preset;
        controller->activePresetId = id;
        controller->ApplyActivePresetInItsSlot();
        controller->OnIdle();
        host.ClearSent();
    }

    // The messages one request sends (dialog callbacks included).
    std::vector<nlohmann::json> Send(const nlohmann::json& message) {
        host.ClearSent();
        controller->HandleUIMessage(message.dump());
        host.RunPendingTasks();
        return host.SentJson();
    }

    // The last message of the type the request sent; null when none.
    nlohmann::json SendFor(const nlohmann::json& message, const std::string& type) {
        nlohmann::json found;
        for (const nlohmann::json& sent : Send(message))
            if (sent.value("type", "") == type) found = sent;
        return found;
    }

    LibraryResource AddEntry(const std::string& type, const std::string& id, const std::filesystem::path& file,
                             const std::string& content = "bytes") {
        if (!file.empty() && !content.empty()) raredazo::testing::WriteFile(file, content);
        LibraryResource entry;
        entry.type = type;
        entry.id = id;
        entry.name = id;
        entry.filePath = file;
        controller->AppendUserLibraryResource(entry);
        return entry;
    }

    const GraphNode& EditedNode(const std::string& id) {
        for (const GraphNode& node : controller->ResolveEditTarget()->nodes)
            if (node.id == id) return node;
        static const GraphNode none;
        ADD_FAILURE() << "no node " << id;
        return none;
    }

    std::filesystem::path Content() const { return SettingsFolder() / "resources" / "content"; }
};

}  // namespace raredazo::test
