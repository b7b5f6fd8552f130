/*
 * Finds the node behind a control in the stored chain graphs, writes the new value there, then
 * sends it to the running executor under that node's id. An empty graph is first replaced by its
 * default, so the first edit has a node to write to. The transposer differs: the stored node keeps
 * the user's switch and semitones, while the executor receives a translated form.
 * PushLiveTranspose sends that form for one edit and LivePreChain builds it for a whole graph, so
 * the two must stay in agreement.
 */
#include "engine/mixer/GlobalChainEditor.h"

#include <algorithm>
#include <cmath>

#include "engine/graph/SignalGraphExecutor.h"
#include "engine/presets/LegacyParamMigration.h"

namespace raredazo {

namespace {

using namespace global_chain;

// An id match anywhere in the graph wins over a type match, and the type pass takes the first of
// several equal nodes. The pointer refers into the graph's node list and is valid only until that
// list changes.
GraphNode* FindNodeByIdOrType(SignalGraph& graph, const char* id, const char* type) {
    for (auto& node : graph.nodes)
        if (node.id == id) return &node;
    for (auto& node : graph.nodes)
        if (node.type == type) return &node;
    return nullptr;
}

bool HasType(const SignalGraph& graph, const char* type) {
    return std::any_of(graph.nodes.begin(), graph.nodes.end(), [type](const GraphNode& n) { return n.type == type; });
}

constexpr const char* kBandGainKeys[] = {"lowGain", "lowMidGain", "highMidGain", "highGain"};
constexpr const char* kBandFrequencyKeys[] = {"lowFreq", "lowMidFreq", "highMidFreq", "highFreq"};

}  // namespace

// A graph that has nodes but lacks this one is left alone and gives null, which the setters treat
// as nothing to do.
GraphNode* GlobalChainEditor::FindPreNode(const char* id, const char* type) {
    if (IsEmptyGraph(config->preChainGraph))
        config->preChainGraph = GlobalSignalChainConfig::BuildDefaultPreChainGraph();
    return FindNodeByIdOrType(config->preChainGraph, id, type);
}

GraphNode* GlobalChainEditor::FindPostNode(const char* id, const char* type) {
    if (IsEmptyGraph(config->postChainGraph))
        config->postChainGraph = GlobalSignalChainConfig::BuildDefaultPostChainGraph();
    return FindNodeByIdOrType(config->postChainGraph, id, type);
}

void GlobalChainEditor::SetGateEnabled(bool on) {
    if (GraphNode* node = FindPreNode(kGateId, kGateType)) {
        node->enabled = on;
        // The node may have been found by type, so the executor is addressed by the id it really
        // has, not by the constant.
        preExecutor->SetNodeEnabled(node->id, on);
    }
}

void GlobalChainEditor::SetGateParam(const char* key, double value) {
    if (GraphNode* node = FindPreNode(kGateId, kGateType)) {
        node->params[key] = value;
        preExecutor->SetNodeParam(node->id, key, value);
    }
}

// The stored semitones are untouched: with 5 stored, switching off sends 0 and switching on again
// sends 5.
void GlobalChainEditor::SetTransposeEnabled(bool on) {
    if (GraphNode* node = FindPreNode(kTransposeId, kTransposeType)) {
        node->enabled = on;
        PushLiveTranspose(*node);
    }
}

void GlobalChainEditor::SetTranspose(int semitones) {
    if (GraphNode* node = FindPreNode(kTransposeId, kTransposeType)) {
        // The value also decides the switch, so 0 turns the transposer off and any other value
        // turns it on. A request of 15 is stored as 12, enabled.
        node->enabled = semitones != 0;
        node->params["semitones"] = static_cast<double>(std::clamp(semitones, -12, 12));
        PushLiveTranspose(*node);
    }
}

void GlobalChainEditor::SetEQEnabled(bool on) {
    if (GraphNode* node = FindPostNode(kEqId, kEqType)) {
        node->enabled = on;
        postExecutor->SetNodeEnabled(node->id, on);
    }
}

void GlobalChainEditor::SetPostParam(GraphNode* node, const char* key, double value) {
    // Callers pass the result of FindPostNode unchecked, so null has to be accepted here.
    if (node == nullptr) return;
    node->params[key] = value;
    postExecutor->SetNodeParam(node->id, key, value);
}

void GlobalChainEditor::SetEQBandGain(int band, double v) {
    // The band indexes the four-entry key tables, so anything outside 0 to 3 must be dropped
    // before the lookup.
    if (band < 0 || band > 3) return;
    SetPostParam(FindPostNode(kEqId, kEqType), kBandGainKeys[band], v);
}

void GlobalChainEditor::SetEQBandFrequency(int band, double v) {
    if (band < 0 || band > 3) return;
    SetPostParam(FindPostNode(kEqId, kEqType), kBandFrequencyKeys[band], v);
}

void GlobalChainEditor::SetEQBandQ(int band, double v) {
    // Only the two middle bands have a Q; 0 and 3 are ignored.
    if (band != 1 && band != 2) return;
    SetPostParam(FindPostNode(kEqId, kEqType), band == 1 ? "lowMidQ" : "highMidQ", v);
}

void GlobalChainEditor::SetDoublerEnabled(bool on) {
    if (GraphNode* node = FindPostNode(kDoublerId, kDoublerType)) {
        node->enabled = on;
        postExecutor->SetNodeEnabled(node->id, on);
    }
}

void GlobalChainEditor::SetDoublerDelay(double v) {
    SetPostParam(FindPostNode(kDoublerId, kDoublerType), "time", std::clamp(v, 0.5, 100.0));
}

void GlobalChainEditor::SetDoublerMix(double v) {
    SetPostParam(FindPostNode(kDoublerId, kDoublerType), "mix", std::clamp(v, 0.0, 1.0));
}

void GlobalChainEditor::SetDoublerDetune(double v) {
    SetPostParam(FindPostNode(kDoublerId, kDoublerType), "detune", v);
}

void GlobalChainEditor::SetInputGain(double db) {
    config->inputGain = db;
    preExecutor->SetInputGainDb(db);
}

double GlobalChainEditor::SetOutputGain(double db) {
    config->outputGain = db;
    // Equals 10 to the power db / 20: 0 dB gives 1, 20 dB gives 10 and -20 dB gives 0.1.
    return std::exp(db * 0.05 * std::log(10.0));
}

void GlobalChainEditor::PushLiveTranspose(const GraphNode& node) {
    preExecutor->SetNodeEnabled(node.id, true);
    preExecutor->SetNodeParam(node.id, "engine", 1.0);
    preExecutor->SetNodeParam(node.id, "semitones", LiveTransposeSemitones(node));
}

double GlobalChainEditor::LiveTransposeSemitones(const GraphNode& node) {
    const auto it = node.params.find("semitones");
    // NaN has to be caught here because std::clamp would let it through. Otherwise 3.6 becomes 4
    // and 14.2 becomes 12.
    if (it == node.params.end() || !node.enabled || std::isnan(it->second)) return 0.0;
    return std::clamp(std::round(it->second), -12.0, 12.0);
}

SignalGraph GlobalChainEditor::LivePreChain(const SignalGraph& graph) {
    SignalGraph live = graph;
    if (GraphNode* node = FindNodeByIdOrType(live, kTransposeId, kTransposeType)) {
        // Must come before enabled is set to true below: LiveTransposeSemitones reads that switch,
        // and a disabled node holding 5 would otherwise run at 5 instead of 0. Only the copy is
        // changed, so the stored graph keeps the user's settings.
        node->params["semitones"] = LiveTransposeSemitones(*node);
        node->params["engine"] = 1.0;
        node->enabled = true;
    }
    return live;
}

void GlobalChainEditor::NormalizeConfig(GlobalSignalChainConfig& config) {
    // Nodes are looked for by type, so other ids are accepted. One missing effect replaces the
    // whole chain, including the settings of the effect that was present.
    if (IsEmptyGraph(config.preChainGraph) || !HasType(config.preChainGraph, kGateType) ||
        !HasType(config.preChainGraph, kTransposeType))
        config.preChainGraph = GlobalSignalChainConfig::BuildDefaultPreChainGraph();
    if (IsEmptyGraph(config.postChainGraph) || !HasType(config.postChainGraph, kEqType) ||
        !HasType(config.postChainGraph, kDoublerType))
        config.postChainGraph = GlobalSignalChainConfig::BuildDefaultPostChainGraph();
    for (auto& node : config.preChainGraph.nodes) CanonicalizeNodeParams(node);
    for (auto& node : config.postChainGraph.nodes) CanonicalizeNodeParams(node);
}

}  // namespace raredazo
