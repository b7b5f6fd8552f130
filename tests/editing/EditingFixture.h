/*
 * Gives the editing tests a running preset and short ways to look at the outcome of an edit. A
 * test builds a graph, passes it to Start() and sends page messages. It then compares the edited
 * graph, the running processor and the messages recorded by the host. Start() has to come first,
 * as Edited() and LiveParam() use the controller it makes.
 */
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/editing/GraphEditing.h"
#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {

// A controller whose active preset runs in the mixer, with the page loaded so
// that broadcasts reach the fake host.
class EditingFixture : public ControllerFixture {
protected:
    static constexpr const char* kOverdrive = "fa9e05a8-168a-4293-aa91-6b770de3da1d";

    // "__input__" → ids... → "__output__", every node an overdrive, ports 0, gain 1.
    static SignalGraph Chain(const std::vector<std::string>& ids) {
        // Each id is joined to the one before it, so {"A", "B"} gives four nodes and three edges,
        // and an empty list gives one edge from input to output.
        SignalGraph graph;
        graph.nodes.push_back(Boundary("__input__", "input"));
        std::string previous = "__input__";
        for (const std::string& id : ids) {
            GraphNode node;
            node.id = id;
            node.type = kOverdrive;
            node.label = "Overdrive";
            graph.nodes.push_back(node);
            graph.edges.push_back({previous, id, 0, 0, 1.0});
            previous = id;
        }
        graph.nodes.push_back(Boundary("__output__", "output"));
        graph.edges.push_back({previous, "__output__", 0, 0, 1.0});
        return graph;
    }

    static GraphNode Boundary(const std::string& id, const std::string& type) {
        GraphNode node;
        node.id = id;
        node.type = type;
        node.params["gainDb"] = 0.0;
        return node;
    }

    // Makes the preset the active one, running in its own slot.
    PluginController& Start(const SignalGraph& graph, const std::string& presetId = "p-edit") {
        PluginController& c = MakeController();
        // The engine gets its sample rate and block size before the preset is applied to it.
        c.Prepare(48000.0, 128);
        Preset preset;
        preset.id = presetId;
        preset.name = "Edited";
        preset.graph = graph;
        c.workingPreset = preset;
        c.activePresetId = presetId;
        c.ApplyActivePresetInItsSlot();
        LoadPage();
        // Drops what loading the page has sent, so a test counts only the answers to its own
        // messages.
        host.ClearSent();
        return c;
    }

    // Looks the graph up at each call, so a test sees the state after its latest edit.
    SignalGraph& Edited() { return *controller->ResolveEditTarget(); }

    // The "error" messages sent, as "title / detail".
    std::vector<std::string> Errors() const {
        std::vector<std::string> errors;
        for (const nlohmann::json& message : host.SentJson())
            if (message.value("type", "") == "error")
                errors.push_back(message.value("message", "") + " / " + message.value("detail", ""));
        return errors;
    }

    int CountSent(const std::string& type) const {
        int count = 0;
        for (const std::string& sent : host.SentTypes()) count += sent == type ? 1 : 0;
        return count;
    }

    // The parameter as the running instance of the slot has it.
    double LiveParam(const std::string& slot, const std::string& nodeId, const std::string& key) {
        // The lock is held until the value is read, so the processor cannot be replaced between
        // finding it and asking it.
        std::lock_guard lock(controller->engineMutex);
        const EffectProcessor* processor = controller->mixer.GetNodeProcessor(slot, nodeId);
        // A value no parameter here takes, so a missing node shows up as a failed comparison and
        // not as a plausible 0.
        return processor != nullptr ? processor->GetParam(key) : -12345.0;
    }

    std::vector<std::string> EdgeTexts(const SignalGraph& graph) const {
        std::vector<std::string> texts;
        for (const GraphEdge& e : graph.edges)
            texts.push_back(e.from + ":" + std::to_string(e.fromPort) + "->" + e.to + ":" + std::to_string(e.toPort) +
                            "@" + std::to_string(e.gain).substr(0, 4));
        return texts;
    }
};

}  // namespace raredazo::test
