/*
 * Drives the effect preset messages (get, save, delete, apply) through a controller and checks the
 * stored document, the messages sent to the page, the edited graph and the running audio. User
 * presets sit in one stored JSON document under "byEffectType", while factory presets are set
 * directly on the controller. A test that saves from a node or applies a preset first calls Load,
 * which gives the controller a graph to edit; tests that need audio or latency call Prepare before
 * that. An apply either changes values in the running voice or rebuilds it, and comparing node
 * processor pointers tells the two apart.
 */
#include <cmath>
#include <regex>

#include "engine/composite/CompositeEffectDefinition.h"
#include "engine/hosted/JuceHostedPluginEffect.h"
#include "tests/controller/PresetTestSupport.h"
#include "tests/layouts/LayoutsTestSupport.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

class EffectPresets : public LayoutsFixture {
protected:
    void SetUp() override {
        LayoutsFixture::SetUp();
        MakeController();
    }

    json StoredDocument() { return controller->LoadUiStorageJson("effect-presets.json", json()); }
    void StoreDocument(const json& document) { controller->SaveUiStorageJson("effect-presets.json", document); }

    // Clears the sent messages before asking, so the message found is the answer to this request
    // and not one left from an earlier save.
    json Broadcast() {
        host.ClearSent();
        Send({{"type", "getEffectPresets"}});
        return LastOfType("effectPresets");
    }

    // Runs the preset in its own slot as the active, edited preset.
    void Load(const Preset& preset) {
        controller->ApplyPreset(preset);
        controller->activePresetId = preset.id;
    }

    // A one-gain-node preset "a" whose node "g0" the callback changes first.
    template <typename Change>
    static Preset OneNode(Change change) {
        Preset preset = GainChainPreset("a", "A", 1);
        change(preset.graph.nodes[0]);
        preset.scenes.clear();
        NormalizePresetScenes(preset);
        return preset;
    }

    // The edited preset's node, by id.
    GraphNode& EditedNode(const std::string& id) {
        // The returned reference points into the edit target's node list. Look the node up again
        // after each message instead of keeping the reference, since an apply may replace the
        // nodes.
        GraphNode* node = nullptr;
        for (GraphNode& n : controller->ResolveEditTarget()->nodes)
            if (n.id == id) node = &n;
        EXPECT_NE(node, nullptr) << id;
        return *node;
    }
};

TEST_F(EffectPresets, WithoutADocumentTheMessageHoldsTwoEmptySets) {
    host.ClearSent();
    Send({{"type", "getEffectPresets"}});
    ASSERT_EQ(host.sent.size(), 1u);
    // Compared as raw text, which also pins the sorted keys, the lack of spaces and that empty
    // sets are objects rather than null.
    EXPECT_EQ(host.sent[0], R"({"byEffectType":{},"factoryByEffectType":{},"type":"effectPresets"})");

    // A document that is not an object reads as empty; the next save writes a well-formed one.
    for (const json& broken : {json::array({1, 2}), json("text")}) {
        StoreDocument(broken);
        EXPECT_EQ(Broadcast()["byEffectType"], json::object());
    }
    Send({{"type", "saveEffectPreset"}, {"effectType", "gain"}, {"name", "Quiet"}, {"parameters", {{"gainDb", -6}}}});
    const json stored = StoredDocument();
    ASSERT_TRUE(stored.is_object());
    ASSERT_EQ(stored["byEffectType"]["gain"].size(), 1u);
    EXPECT_EQ(stored["byEffectType"]["gain"][0]["parameters"], (json{{"gainDb", -6}}));
}

TEST_F(EffectPresets, PluginStatesReachThePageOnlyAsTheirLength) {
    // Covers four shapes below a type key: an entry with a text state, one whose state is a
    // number, an entry that is no object, and a type ("odd") whose value is no list. The last
    // three have to pass through unchanged.
    StoreDocument(
        {{"byEffectType",
          {{"plug",
            {{{"id", "efp-1"}, {"name", "A"}, {"config", {{"pluginStateBase64", "abcdefghijkl"}, {"k", "v"}}}},
             {{"id", "efp-2"}, {"name", "B"}, {"config", {{"pluginStateBase64", 7}}}},
             "not an entry"}},
           {"odd", 5}}},
         {"keep", true}});
    controller->factoryEffectPresetsByType = {
        {"plug",
         {{{"id", "f1"},
           {"name", "F"},
           {"config", {{"pluginStateBase64", "xyz"}}},
           {"resources", {{{"resourceType", "ir"}, {"resourceId", "factory-ir"}}}}}}}};

    const json message = Broadcast();
    const json& user = message["byEffectType"]["plug"];
    // The length replaces the state under another key and is itself a text: "abcdefghijkl" has
    // twelve characters, hence "12".
    EXPECT_EQ(user[0]["config"], (json{{"k", "v"}, {"pluginStateBase64Length", "12"}}));
    EXPECT_EQ(user[1]["config"], (json{{"pluginStateBase64", 7}}));  // not a text: sent as it is
    EXPECT_EQ(user[2], "not an entry");
    EXPECT_EQ(message["byEffectType"]["odd"], 5);
    // Factory entries go through the same replacement; "xyz" gives "3".
    EXPECT_EQ(message["factoryByEffectType"]["plug"][0]["config"], (json{{"pluginStateBase64Length", "3"}}));
    // Searches the whole message, so the state cannot have slipped out under some other member
    // either.
    EXPECT_EQ(host.sent.back().find("abcdefghijkl"), std::string::npos);
    // The store keeps the state and the members it does not know.
    EXPECT_EQ(StoredDocument()["byEffectType"]["plug"][0]["config"]["pluginStateBase64"], "abcdefghijkl");
    EXPECT_EQ(StoredDocument()["keep"], true);

    // Factory loading off: the page gets no factory set, the usage index still sees its resources.
    controller->appSettings["factoryPresets.archiveLoadingEnabled"] = false;
    EXPECT_EQ(Broadcast()["factoryByEffectType"], json::object());
    std::vector<std::pair<std::string, std::string>> seen;
    controller->ForEachEffectPresetResourceRef(
        [&](const ResourceRef& ref, const std::string& label) { seen.emplace_back(ref.resourceId, label); });
    // The user entries stored above have no resources, so the one reference seen is the factory
    // one, labelled with its entry's name.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"factory-ir", "F"}}));
}

// The label is the entry's name, then its id if the name is empty, then a fixed text if there is
// no id either. A reference may spell its members "resourceType" and "resourceId" or "type" and
// "id". The number 3 in a list and the text "x" in place of a list are passed over without ending
// the walk.
TEST_F(EffectPresets, TheVisitorLabelsEachReferenceAndPassesOverWhatIsNotOne) {
    StoreDocument(
        {{"byEffectType",
          {{"b",
            {{{"id", "efp-b"}, {"name", ""}, {"resources", {{{"resourceType", "nam"}, {"resourceId", "m1"}}, 3}}}}},
           {"a",
            {{{"name", "Named"}, {"resources", {{{"type", "ir"}, {"id", "i1"}}, {{"filePath", "/x.wav"}}}}},
             {{"name", ""}, {"resources", {{{"resourceId", "i2"}}}}},
             {{"name", "No resources"}},
             {{"name", "Bad"}, {"resources", "x"}}}}}}});
    std::vector<std::string> seen;
    controller->ForEachEffectPresetResourceRef([&](const ResourceRef& ref, const std::string& label) {
        // Joined with bars so that empty fields stay visible: "Named|||/x.wav" has neither a type
        // nor an identifier, just a path.
        seen.push_back(label + "|" + ref.resourceType + "|" + ref.resourceId + "|" + ref.filePath.string());
    });
    // Type "a" comes before "b" although the document lists "b" first, because nlohmann::json
    // keeps object keys sorted.
    EXPECT_EQ(seen, (std::vector<std::string>{"Named|ir|i1|", "Named|||/x.wav", "Unnamed effect preset||i2|",
                                              "efp-b|nam|m1|"}));
}

TEST_F(EffectPresets, SavingUnderANameKeepsItsIdAndReplacesItsContents) {
    Send({{"type", "saveEffectPreset"}, {"effectType", "gain"}, {"name", "Quiet"}, {"parameters", {{"gainDb", -6}}}});
    json stored = StoredDocument();
    const std::string id = stored["byEffectType"]["gain"][0]["id"];
    // The part after "efp-" has the form of a random (version 4) UUID: the third group starts with
    // 4, the fourth with 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(id, std::regex("efp-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // An existing entry keeps unknown members but loses a node's config and resources.
    stored["byEffectType"]["gain"][0]["config"] = {{"a", "b"}};
    stored["byEffectType"]["gain"][0]["resources"] = json::array();
    stored["byEffectType"]["gain"][0]["note"] = "mine";
    StoreDocument(stored);

    host.ClearSent();
    // No node is called "missing", so the parameters come from the message, and there is no node
    // to supply config or resources.
    Send({{"type", "saveEffectPreset"},
          {"effectType", "gain"},
          {"name", "Quiet"},
          {"nodeId", "missing"},
          {"parameters", {{"gainDb", -3}}}});
    Send({{"type", "saveEffectPreset"}, {"effectType", "0bcd895e-5d36-4247-a351-6bed1fcb37a8"}, {"name", "Quiet"}});
    stored = StoredDocument();
    // The entry was replaced in place: same id, one element, "note" kept, the new -3, and the
    // config and resources added by hand are gone.
    EXPECT_EQ(stored["byEffectType"]["gain"],
              (json::array({{{"id", id}, {"name", "Quiet"}, {"note", "mine"}, {"parameters", {{"gainDb", -3}}}}})));
    // Another type key (even the same type by identifier) is another preset.
    const json& other = stored["byEffectType"]["0bcd895e-5d36-4247-a351-6bed1fcb37a8"];
    ASSERT_EQ(other.size(), 1u);
    EXPECT_NE(other[0]["id"], id);
    // That save sent no parameters at all, which is stored as an empty object and not treated as
    // an error.
    EXPECT_EQ(other[0]["parameters"], json::object());
    // One message to the page for each of the two saves.
    EXPECT_EQ(SentOfType("effectPresets").size(), 2u);

    // Ignored: an empty type or name, or parameters that are not an object.
    host.ClearSent();
    Send({{"type", "saveEffectPreset"}, {"effectType", ""}, {"name", "X"}});
    // A missing name is handled like an empty one.
    Send({{"type", "saveEffectPreset"}, {"effectType", "gain"}});
    Send({{"type", "saveEffectPreset"}, {"effectType", "gain"}, {"name", "X"}, {"parameters", {1, 2}}});
    EXPECT_TRUE(host.sent.empty());
    // Silence towards the page is not enough; the document must be unchanged as well.
    EXPECT_EQ(StoredDocument(), stored);
}

TEST_F(EffectPresets, ASaveFromANodeLeavesOutCalibrationAndTransientKeys) {
    Preset preset = GainChainPreset("a", "A", 1);
    GraphNode& node = preset.graph.nodes[0];
    // Only "gainDb" should reach the preset. The calibration values are left behind, so applying
    // the preset elsewhere does not carry this node's calibration along.
    node.params = {{"gainDb", -2.0},
                   {"calibrationInputLevel", 1.0},
                   {"calibrationOutputLevel", 2.0},
                   {"calibrationInputLevelEnabled", 1.0}};
    // "tone" is a setting of the effect; the other four keys are transient and must not be stored.
    node.config = {{"tone", "warm"},
                   {"showPluginEditor", "1"},
                   {"openPluginEditor", "1"},
                   {"lastErrorCode", "3"},
                   {"pluginStateBase64Length", "9"}};
    ResourceRef ref;
    ref.resourceType = "ir";
    ref.resourceId = "cab-1";
    node.resources = {ref};
    // Drops the scenes made before the node was changed, then normalises the preset with its final
    // graph. Keep this order: the node edits come first.
    preset.scenes.clear();
    NormalizePresetScenes(preset);
    Load(preset);

    // The node exists, so its own values win and the message's "ignored" parameter is not stored.
    Send({{"type", "saveEffectPreset"},
          {"effectType", "gain"},
          {"name", "From node"},
          {"nodeId", "g0"},
          {"parameters", {{"ignored", 1}}}});
    const json entry = StoredDocument()["byEffectType"]["gain"][0];
    EXPECT_EQ(entry["parameters"], (json{{"gainDb", -2.0}}));
    // The comparison above would also accept the integer -2, so the number type is checked on its
    // own.
    EXPECT_TRUE(entry["parameters"]["gainDb"].is_number_float());
    EXPECT_EQ(entry["config"], (json{{"tone", "warm"}}));
    EXPECT_EQ(entry["resources"], (json::array({{{"resourceType", "ir"}, {"resourceId", "cab-1"}}})));
}

// No plugin state is set up here apart from the text in the node's config. A save that wrote the
// empty live state over it would lose the user's plugin settings.
TEST_F(EffectPresets, AHostedPluginNodeKeepsItsStoredStateWhenTheLiveOneIsEmpty) {
    Preset preset = GainChainPreset("a", "A", 1);
    preset.graph.nodes[0].type = kJuceHostedPluginTypeId;
    preset.graph.nodes[0].config = {{"pluginStateBase64", "c3RvcmVk"}};
    preset.scenes.clear();
    NormalizePresetScenes(preset);
    Load(preset);
    Send({{"type", "saveEffectPreset"}, {"effectType", kJuceHostedPluginTypeId}, {"name", "P"}, {"nodeId", "g0"}});
    // The document gets the full state; its length stands in for it just in messages to the page.
    EXPECT_EQ(StoredDocument()["byEffectType"][kJuceHostedPluginTypeId][0]["config"]["pluginStateBase64"], "c3RvcmVk");
}

TEST_F(EffectPresets, DeletingRemovesOneEntryAndTheTypeKeyWithItsLast) {
    StoreDocument({{"byEffectType",
                    {{"gain", {{{"id", "efp-1"}, {"name", "A"}}, {{"id", "efp-2"}, {"name", "B"}}}},
                     {"fuzz", {{{"id", "efp-3"}, {"name", "C"}}}}}}});
    host.ClearSent();
    // Three requests that match nothing: an unknown id, an unknown type with an id that exists
    // under "gain", and no id at all. None of them may trigger a message.
    Send({{"type", "deleteEffectPreset"}, {"effectType", "gain"}, {"presetId", "efp-9"}});
    Send({{"type", "deleteEffectPreset"}, {"effectType", "none"}, {"presetId", "efp-1"}});
    Send({{"type", "deleteEffectPreset"}, {"effectType", "gain"}});
    EXPECT_TRUE(host.sent.empty());

    Send({{"type", "deleteEffectPreset"}, {"effectType", "gain"}, {"presetId", "efp-1"}});
    EXPECT_EQ(StoredDocument()["byEffectType"]["gain"], (json::array({{{"id", "efp-2"}, {"name", "B"}}})));
    // Removes the last "gain" entry, so the "gain" key goes too instead of staying behind with an
    // empty list; "fuzz" is not touched.
    Send({{"type", "deleteEffectPreset"}, {"effectType", "gain"}, {"presetId", "efp-2"}});
    EXPECT_EQ(StoredDocument()["byEffectType"], (json{{"fuzz", {{{"id", "efp-3"}, {"name", "C"}}}}}));
    // Two deletes took effect, so there are two messages.
    EXPECT_EQ(SentOfType("effectPresets").size(), 2u);
}

// Renders blocks of a constant 0.5 and returns the left output of the last one.
float Render(PluginController& controller, int blocks, int& skipped) {
    std::vector<float> left(128), right(128);
    for (int block = 0; block < blocks; ++block) {
        // The same buffers serve as input and output, so each block overwrites them and they have
        // to be refilled before the next.
        std::fill(left.begin(), left.end(), 0.5f);
        std::fill(right.begin(), right.end(), 0.5f);
        float* io[2] = {left.data(), right.data()};
        // Counts the blocks for which ProcessAudio returns false. The counter belongs to the
        // caller and adds up over several calls.
        if (!controller.ProcessAudio(io, io, 128)) ++skipped;
    }
    return left[127];
}

TEST_F(EffectPresets, ALiveApplyLowersTheRunningVoiceBySixDecibels) {
    // The block size matches the 128 frames that Render passes.
    controller->Prepare(48000.0, 128);
    Load(GainChainPreset("a", "A", 1));
    Send({{"type", "saveEffectPreset"}, {"effectType", "gain"}, {"name", "Quiet"}, {"parameters", {{"gainDb", -6}}}});
    const std::string id = StoredDocument()["byEffectType"]["gain"][0]["id"];

    int skipped = 0;
    const float before = Render(*controller, 20, skipped);
    // Guards the ratio below: with a silent voice, dividing by this level would say nothing about
    // the gain.
    ASSERT_GT(before, 0.1f);
    const EffectProcessor* voiceNode = controller->mixer.GetNodeProcessor("a", "g0");
    ASSERT_NE(voiceNode, nullptr);

    // Counts the commits that took the lock. The probe captures a local variable by reference, so
    // it is removed right after the one message it should observe.
    int locks = 0;
    controller->engineCommitProbe = [&](bool taken) { locks += taken ? 1 : 0; };
    Send({{"type", "applyEffectPreset"}, {"nodeId", "g0"}, {"effectType", "gain"}, {"presetId", id}});
    controller->engineCommitProbe = nullptr;
    EXPECT_EQ(locks, 1);  // one engine mutex section for all the values
    // 40 blocks of 128 frames are 5120 frames, about 107 ms at 48 kHz, which gives a gradual gain
    // change time to finish before the last sample is read.
    const float after = Render(*controller, 40, skipped);
    // A ratio of about 0.501 is -6 dB.
    EXPECT_NEAR(20.0 * std::log10(after / before), -6.0, 0.01);
    // Covers both Render calls: no block was refused before or after the apply.
    EXPECT_EQ(skipped, 0);
    EXPECT_EQ(controller->mixer.GetNodeProcessor("a", "g0"), voiceNode);  // the same voice, no rebuild
    // No old voice is being faded out either, which a rebuild could leave behind.
    EXPECT_EQ(controller->mixer.GetRetiringPresetCount(), 0);
    EXPECT_DOUBLE_EQ(EditedNode("g0").params.at("gainDb"), -6.0);
    // The serialised copy of the active preset has to follow the change, not just the graph in
    // memory.
    EXPECT_NE(controller->activePresetJson.find("-6"), std::string::npos);
    EXPECT_TRUE(controller->fullStateBroadcastPending);
}

TEST_F(EffectPresets, ApplyTakesDeclaredNumbersAndOnlyUndeclaredKeysTheNodeAlreadyHas) {
    Preset preset = GainChainPreset("a", "A", 1);
    // "extra" is not a declared gain parameter. Having it on the node beforehand is what lets the
    // preset's 4 through, while "unknown", absent from the node, is not added.
    preset.graph.nodes[0].params["extra"] = 0.0;
    preset.scenes.clear();
    NormalizePresetScenes(preset);
    Load(preset);
    StoreDocument({{"byEffectType",
                    {{"gain",
                      {{{"id", "p"},
                        {"name", "P"},
                        {"parameters", {{"gainDb", "-6"}, {"extra", 4}, {"unknown", 1}, {"flag", true}}}}}}}}});
    Send({{"type", "applyEffectPreset"}, {"nodeId", "g0"}, {"effectType", "gain"}, {"presetId", "p"}});
    const auto& params = EditedNode("g0").params;
    // The node keeps its own 0.0; the text "-6" is not parsed into a number.
    EXPECT_DOUBLE_EQ(params.at("gainDb"), 0.0);  // a text value is no value
    EXPECT_DOUBLE_EQ(params.at("extra"), 4.0);
    EXPECT_EQ(params.count("unknown"), 0u);
    // true is not a number, and the node has no such key.
    EXPECT_EQ(params.count("flag"), 0u);
}

TEST_F(EffectPresets, ApplyFailuresSayWhatTheyShould) {
    Load(GainChainPreset("a", "A", 1));
    StoreDocument({{"byEffectType", {{"gain", {{{"id", "p"}, {"name", "P"}, {"parameters", {{"gainDb", -6}}}}}}}}});
    controller->factoryEffectPresetsByType = {
        {"0bcd895e-5d36-4247-a351-6bed1fcb37a8", {{{"id", "fac"}, {"name", "F"}, {"parameters", {{"gainDb", -1}}}}}}};

    // Not found, and factory presets while factory loading is off.
    controller->appSettings["factoryPresets.archiveLoadingEnabled"] = false;
    // "nope" does not exist, "fac" does but is hidden while factory loading is off; both must give
    // the same error.
    for (const char* presetId : {"nope", "fac"}) {
        host.ClearSent();
        Send({{"type", "applyEffectPreset"}, {"nodeId", "g0"}, {"effectType", "gain"}, {"presetId", presetId}});
        EXPECT_EQ(
            host.SentJson(),
            (std::vector<json>{{{"type", "error"},
                                {"message", "Effect preset not found"},
                                {"detail", std::string("No saved preset with id ") + presetId + " for this effect"}}}));
    }
    // User type keys are not resolved: saved under "gain", not found under the identifier.
    host.ClearSent();
    // "gain" and this identifier mean the same type, yet user presets are looked up by the exact
    // key they were saved under.
    Send({{"type", "applyEffectPreset"},
          {"nodeId", "g0"},
          {"effectType", "0bcd895e-5d36-4247-a351-6bed1fcb37a8"},
          {"presetId", "p"}});
    EXPECT_EQ(host.SentTypes(), (std::vector<std::string>{"error"}));

    // With factory loading on, the factory set is searched under the resolved type.
    controller->appSettings["factoryPresets.archiveLoadingEnabled"] = true;
    // The message says "gain" while the factory set is filed under the identifier, so this lookup
    // succeeds only by resolving the type first.
    Send({{"type", "applyEffectPreset"}, {"nodeId", "g0"}, {"effectType", "gain"}, {"presetId", "fac"}});
    EXPECT_DOUBLE_EQ(EditedNode("g0").params.at("gainDb"), -1.0);

    // Two entries with one id: the first is the one applied.
    StoreDocument({{"byEffectType",
                    {{"gain",
                      {{{"id", "twin"}, {"name", "T1"}, {"parameters", {{"gainDb", -4}}}},
                       {{"id", "twin"}, {"name", "T2"}, {"parameters", {{"gainDb", -8}}}}}}}}});
    Send({{"type", "applyEffectPreset"}, {"nodeId", "g0"}, {"effectType", "gain"}, {"presetId", "twin"}});
    // -8 here would mean that the later twin had won.
    EXPECT_DOUBLE_EQ(EditedNode("g0").params.at("gainDb"), -4.0);

    // Another node type: one log line, node unchanged, nothing sent.
    StoreDocument({{"byEffectType", {{"fuzz", {{{"id", "z"}, {"name", "Z"}, {"parameters", {{"gainDb", -9}}}}}}}}});
    host.ClearSent();
    Send({{"type", "applyEffectPreset"}, {"nodeId", "g0"}, {"effectType", "fuzz"}, {"presetId", "z"}});
    // An unknown node is passed over silently too, without an error to the page.
    Send({{"type", "applyEffectPreset"}, {"nodeId", "nowhere"}, {"effectType", "fuzz"}, {"presetId", "z"}});
    EXPECT_TRUE(host.sent.empty());
    EXPECT_DOUBLE_EQ(EditedNode("g0").params.at("gainDb"), -4.0);
    // The log gives the node's type as the resolved identifier and the preset's type as it was
    // sent.
    EXPECT_NE(SessionLog().find("Effect preset z is for fuzz, not node g0 (0bcd895e-5d36-4247-a351-6bed1fcb37a8)"),
              std::string::npos);
}

// The three presets are applied one after another to the same node, so each step starts from what
// the step before left behind.
TEST_F(EffectPresets, NewResourcesOrConfigRebuildTheVoiceAndMatchingOnesDoNot) {
    controller->Prepare(48000.0, 128);
    Preset preset = GainChainPreset("a", "A", 1);
    ResourceRef ref;
    ref.resourceType = "ir";
    ref.resourceId = "cab-1";
    preset.graph.nodes[0].resources = {ref};
    // One lasting key and one transient key. The comparison that decides between a live change and
    // a rebuild has to disregard the transient one.
    preset.graph.nodes[0].config = {{"tone", "warm"}, {"lastErrorCode", "3"}};
    preset.scenes.clear();
    NormalizePresetScenes(preset);
    Load(preset);
    StoreDocument(
        {{"byEffectType",
          {{"gain",
            {// Same resources and config (transient keys in the preset are ignored): live.
             {{"id", "same"},
              {"name", "Same"},
              {"parameters", {{"gainDb", -1}}},
              {"config", {{"tone", "warm"}, {"showPluginEditor", "1"}}},
              {"resources", {{{"resourceType", "ir"}, {"resourceId", "cab-1"}}}}},
             // No resources at all: the rebuild clears them; transient keys stay.
             {{"id", "clear"}, {"name", "Clear"}, {"parameters", {{"gainDb", -2}}}, {"resources", json::array()}},
             {{"id", "cfg"}, {"name", "Cfg"}, {"config", {{"tone", "dark"}, {"n", 5}}}}}}}}});

    // The processor's address stands for the voice: unchanged after a live apply, different after
    // a rebuild.
    const EffectProcessor* first = controller->mixer.GetNodeProcessor("a", "g0");
    Send({{"type", "applyEffectPreset"}, {"nodeId", "g0"}, {"effectType", "gain"}, {"presetId", "same"}});
    EXPECT_EQ(controller->mixer.GetNodeProcessor("a", "g0"), first);

    Send({{"type", "applyEffectPreset"}, {"nodeId", "g0"}, {"effectType", "gain"}, {"presetId", "clear"}});
    EXPECT_TRUE(EditedNode("g0").resources.empty());
    EXPECT_TRUE(controller->workingPreset->graph.nodes.size() > 0);
    const EffectProcessor* second = controller->mixer.GetNodeProcessor("a", "g0");
    EXPECT_NE(second, first);  // a new voice
    // A rebuild has to bring the preset's parameters along as well as its resources.
    EXPECT_DOUBLE_EQ(EditedNode("g0").params.at("gainDb"), -2.0);

    Send({{"type", "applyEffectPreset"}, {"nodeId", "g0"}, {"effectType", "gain"}, {"presetId", "cfg"}});
    // The new config takes the preset's "dark" and keeps the node's own transient "lastErrorCode".
    // The preset's "n" is the number 5, not a text, and is left out.
    EXPECT_EQ(EditedNode("g0").config, (std::map<std::string, std::string>{{"tone", "dark"}, {"lastErrorCode", "3"}}));
    EXPECT_NE(controller->mixer.GetNodeProcessor("a", "g0"), second);
}

TEST_F(EffectPresets, LowLatencyInALiveApplyReachesTheHostLatency) {
    controller->Prepare(48000.0, 128);
    Preset preset = GainChainPreset("a", "A", 1);
    // Puts the key on the node, so the apply accepts it even if the gain type does not declare it.
    preset.graph.nodes[0].params["lowLatency"] = 0.0;
    preset.scenes.clear();
    NormalizePresetScenes(preset);
    Load(preset);
    StoreDocument({{"byEffectType",
                    {{"gain",
                      {{{"id", "g"}, {"name", "G"}, {"parameters", {{"gainDb", -1}}}},
                       {{"id", "l"}, {"name", "L"}, {"parameters", {{"lowLatency", 1}}}}}}}}});
    // A stale figure: only a latency update reports the mixer's real one.
    controller->reportedLatencySamples = 4321;
    host.latencyReports.clear();
    Send({{"type", "applyEffectPreset"}, {"nodeId", "g0"}, {"effectType", "gain"}, {"presetId", "g"}});
    // A plain gain change does not touch the latency report, even though the stale figure is wrong
    // at this point.
    EXPECT_TRUE(host.latencyReports.empty());
    Send({{"type", "applyEffectPreset"}, {"nodeId", "g0"}, {"effectType", "gain"}, {"presetId", "l"}});
    // Exactly one report, holding the mixer's own total and not the stale 4321.
    EXPECT_EQ(host.latencyReports, (std::vector<int>{controller->mixer.GetTotalLatencySamples()}));
}

// Both graphs hold a node called "g0", so the message alone does not say which is meant; the
// composite being edited takes precedence over the active preset.
TEST_F(EffectPresets, InCompositeEditModeTheInnerGraphChangesAndTheMixerDoesNot) {
    controller->Prepare(48000.0, 128);
    Load(GainChainPreset("a", "A", 1));
    CompositeEffectDefinition definition;
    definition.id = "comp";
    definition.innerGraph = GainChainPreset("inner", "Inner", 1).graph;
    controller->compositeEditTarget = definition;
    StoreDocument({{"byEffectType", {{"gain", {{{"id", "p"}, {"name", "P"}, {"parameters", {{"gainDb", -6}}}}}}}}});

    int skipped = 0;
    const float before = Render(*controller, 20, skipped);
    host.ClearSent();
    Send({{"type", "applyEffectPreset"}, {"nodeId", "g0"}, {"effectType", "gain"}, {"presetId", "p"}});
    // Read from the controller's copy, since the local definition is not the one being edited.
    EXPECT_DOUBLE_EQ(controller->compositeEditTarget->innerGraph.nodes[0].params.at("gainDb"), -6.0);
    // The page gets the composite's state and nothing else.
    EXPECT_EQ(host.SentTypes(), (std::vector<std::string>{"compositeEditState"}));
    // The input is constant, so an untouched voice gives the same level again; a leaked -6 dB
    // would roughly halve it.
    EXPECT_FLOAT_EQ(Render(*controller, 20, skipped), before);  // the running voice is untouched
}

TEST_F(EffectPresets, ASecondControllerOnTheSameFolderListsWhatTheFirstSaved) {
    Send({{"type", "saveEffectPreset"}, {"effectType", "gain"}, {"name", "Quiet"}, {"parameters", {{"gainDb", -6}}}});
    // The last message after a save is the list sent to the page. The second controller's answer
    // is compared with it as raw text, so ids and key order must agree too.
    const std::string first = host.sent.back();
    // The first controller is gone before the second is made, so the preset can reach the second
    // one through the stored document alone.
    controller.reset();
    MakeController();
    host.ClearSent();
    Send({{"type", "getEffectPresets"}});
    EXPECT_EQ(host.sent.back(), first);
}

}  // namespace
}  // namespace raredazo::test
