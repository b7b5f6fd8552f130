/*
 * Tests for the controller's composite requests, driven mostly by JSON messages like those from
 * the page and checked against the messages the fake host received. A save request passes through
 * validation, the user folder, the library and the registry, and is then announced, followed by
 * the full state. Edit mode works on a separate copy of a definition until it is left with or
 * without saving. The remaining tests cover which folders are read at start-up, rendered audio
 * compared with a flat graph, and two controllers sharing one settings folder. Many checks rely on
 * message order, so earlier messages are cleared before the step under test.
 */
#include <cmath>
#include <fstream>
#include <sstream>

#include "engine/composite/CompositeEffectLibrary.h"
#include "engine/composite/CompositeEffectProcessor.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/FileIO.h"
#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

GraphNode RequestNode(const std::string& id, const std::string& type, std::map<std::string, double> params = {}) {
    GraphNode node;
    node.id = id;
    node.type = type;
    node.params = std::move(params);
    return node;
}

// __input__ -> nodes -> __output__ (the boundary nodes included).
SignalGraph RequestChain(std::vector<GraphNode> nodes) {
    // The boundary nodes are real entries here, so a chain of n effects has n + 2 nodes and n + 1
    // edges. The node counts in the tests below include them.
    SignalGraph graph;
    graph.nodes.push_back(RequestNode("__input__", "input"));
    for (GraphNode& node : nodes) graph.nodes.push_back(std::move(node));
    graph.nodes.push_back(RequestNode("__output__", "output"));
    // Written as i + 1 < size rather than i < size - 1, which would wrap around for an empty
    // unsigned size.
    for (std::size_t i = 0; i + 1 < graph.nodes.size(); ++i)
        graph.edges.push_back({graph.nodes[i].id, graph.nodes[i + 1].id, 0, 0, 1.0});
    return graph;
}

// An overdrive, an equaliser and a gain, the gain's level exposed.
json DefinitionJson(const std::string& id, const std::string& name = "Drive Stack") {
    CompositeEffectDefinition d;
    d.id = id;
    d.name = name;
    d.category = "drive";
    // Three effects plus the two boundary nodes make five nodes, the count the edit mode tests
    // start from.
    d.innerGraph = RequestChain({RequestNode("od", "overdrive", {{"tone", 0.3}, {"drive", 0.8}}),
                                 RequestNode("eq", "eq_parametric"),
                                 RequestNode("g", "0bcd895e-5d36-4247-a351-6bed1fcb37a8", {{"gainDb", -3.0}})});
    ExposedParameter level;
    level.paramId = "level";
    level.displayName = "Level";
    level.nodeId = "g";
    level.nodeParamKey = "gainDb";
    level.minValue = -24.0;
    level.maxValue = 6.0;
    level.defaultValue = -3.0;
    d.exposedParams.push_back(level);
    // The layout is a string that itself contains JSON, not a nested object.
    d.layout = R"({"knobs":["level"]})";
    return SerializeCompositeEffectDefinition(d);
}

// The definition as the graph reader gives it back (it fills in derived node parameters).
json Canonical(const json& definition) {
    // Saved files and announcements are compared with this form, because comparing with the raw
    // request would fail on the parameters added while reading.
    return SerializeCompositeEffectDefinition(DeserializeCompositeEffectDefinition(definition));
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Adds helpers that read the controller's library and filter the messages recorded by the host, on
// top of the general controller fixture.
class CompositeRequests : public ControllerFixture {
protected:
    // A test may have reset the controller, hence the null check. The ids are a copied list, so
    // removing definitions inside the loop is harmless to the iteration.
    void TearDown() override {
        // The registry is process-wide: leave no composite type of ours behind.
        if (controller)
            for (const std::string& id : LibraryIds(*controller)) controller->compositeLibrary.RemoveDefinition(id);
    }

    static std::vector<std::string> LibraryIds(const PluginController& c) {
        std::vector<std::string> ids;
        for (const CompositeEffectDefinition& d : c.compositeLibrary.GetAll()) ids.push_back(d.id);
        return ids;
    }

    // Folders are read in the order the file system lists them.
    static std::vector<std::string> SortedIds(const PluginController& c) {
        std::vector<std::string> ids = LibraryIds(c);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // The types sent, up to the full state message (what follows it belongs to
    // the broadcast: the composite library and the effect catalogue).
    std::vector<std::string> TypesUpToState() const {
        // Everything behind the first "state" is cut off. When no state was sent, the list is
        // returned whole, so an unexpected missing state still shows in the comparison.
        std::vector<std::string> types = host.SentTypes();
        if (const auto state = std::find(types.begin(), types.end(), "state"); state != types.end())
            types.erase(state + 1, types.end());
        return types;
    }

    // Keeps the order of sending. A message without a type counts as having an empty one, so it
    // does not throw here.
    std::vector<json> Sent(const std::string& type) const {
        std::vector<json> found;
        for (const json& message : host.SentJson())
            if (message.value("type", "") == type) found.push_back(message);
        return found;
    }

    json LastError() const {
        const std::vector<json> errors = Sent("error");
        // Without an error the result is a null json. Calling value() on null throws, so a test
        // that expected an error fails instead of reading an empty detail.
        return errors.empty() ? json() : errors.back();
    }

    fs::path UserSaveFolder() const { return SettingsFolder() / "composites" / "user"; }

    // A controller whose page is loaded, with "stack" saved through the UI.
    PluginController& ControllerWithStack() {
        // The save goes through a real request, so the file, the library and the registry are all
        // filled as they would be in use. The recorded messages are cleared last, leaving each
        // test with only its own.
        MakeController();
        LoadPage();
        Send({{"type", "saveCompositeDefinition"}, {"definition", DefinitionJson("req-stack")}});
        host.ClearSent();
        return *controller;
    }
};

TEST_F(CompositeRequests, SavingFromTheUiWritesRegistersAndAnnounces) {
    PluginController& c = ControllerWithStack();
    EXPECT_EQ(LibraryIds(c), (std::vector<std::string>{"req-stack"}));
    EXPECT_TRUE(EffectRegistry::Instance().HasType("composite:req-stack"));
    // The file is parsed before comparing, so its indentation plays no part in this check.
    EXPECT_EQ(json::parse(ReadText(UserSaveFolder() / "req-stack.json")), Canonical(DefinitionJson("req-stack")));

    Send({{"type", "saveCompositeDefinition"}, {"definition", DefinitionJson("req-stack", "Renamed")}});
    // The announcement goes out before the state message, so the page hears of the definition
    // first.
    EXPECT_EQ(host.SentTypes().front(), "compositeDefinitionAdded");
    EXPECT_EQ(Sent("compositeDefinitionAdded").at(0)["definition"], Canonical(DefinitionJson("req-stack", "Renamed")));
    EXPECT_EQ(Sent("state").size(), 1u);
    EXPECT_EQ(c.compositeLibrary.GetDefinition("req-stack")->name, "Renamed");

    host.ClearSent();
    Send({{"type", "requestCompositeLibrary"}});
    // One entry only: the second save used the same id and replaced the first definition.
    EXPECT_EQ(Sent("compositeLibrary").at(0)["definitions"],
              json::array({Canonical(DefinitionJson("req-stack", "Renamed"))}));
}

TEST_F(CompositeRequests, RefusedSavesSayWhyAndChangeNothing) {
    PluginController& c = ControllerWithStack();
    // Two kinds of bad definition: one reads well but has no nodes, the other holds a string where
    // a number belongs and fails while being read. They lead to different error details.
    json invalid = DefinitionJson("req-other");
    invalid["innerGraph"]["nodes"] = json::array();
    json typed = DefinitionJson("req-other");
    typed["exposedParams"][0]["minValue"] = "0";
    // An absent definition, an empty object and a definition sent as a string are all answered as
    // a missing payload. For a type error the JSON library's own text is passed on behind "Invalid
    // definition: ".
    const struct {
        json message;
        std::string detail;
    } cases[] = {
        {{{"type", "saveCompositeDefinition"}}, "Missing definition payload"},
        {{{"type", "saveCompositeDefinition"}, {"definition", json::object()}}, "Missing definition payload"},
        {{{"type", "saveCompositeDefinition"}, {"definition", DefinitionJson("req-other").dump()}},
         "Missing definition payload"},
        {{{"type", "saveCompositeDefinition"}, {"definition", invalid}},
         "Definition is invalid (missing id/name/innerGraph)"},
        {{{"type", "saveCompositeDefinition"}, {"definition", typed}},
         "Invalid definition: [json.exception.type_error.302] type must be number, but is string"},
        {{{"type", "enterCompositeEditMode"}}, "Missing compositeId"},
        {{{"type", "enterCompositeEditMode"}, {"compositeId", "nope"}}, "Composite not found: nope"},
        {{{"type", "deleteCompositeDefinition"}, {"id", ""}}, "Missing definition id"},
    };
    for (const auto& [message, detail] : cases) {
        // Cleared for each case, so the comparison shows that the error is the only message and
        // that no state follows a refusal.
        host.ClearSent();
        Send(message);
        EXPECT_EQ(host.SentTypes(), std::vector<std::string>{"error"}) << message;
        EXPECT_EQ(LastError().value("detail", ""), detail) << message;
    }
    EXPECT_EQ(LibraryIds(c), (std::vector<std::string>{"req-stack"}));
    EXPECT_FALSE(fs::exists(UserSaveFolder() / "req-other.json"));

    // A name that is not UTF-8 cannot be written: refused, the old file intact.
    const std::string before = ReadText(UserSaveFolder() / "req-stack.json");
    json bad = DefinitionJson("req-stack");
    bad["name"] = "bad \xff";
    host.ClearSent();
    // The handler is called with a json object directly, because turning this name into message
    // text would already throw: nlohmann's dump rejects invalid UTF-8 by default.
    c.HandleSaveCompositeDefinitionRequest({{"definition", bad}});
    EXPECT_EQ(LastError().value("detail", ""), "Could not write definition file");
    EXPECT_EQ(ReadText(UserSaveFolder() / "req-stack.json"), before);
    // The refused definition must not reach the library either, so the write has to succeed before
    // the entry is replaced.
    EXPECT_EQ(c.compositeLibrary.GetDefinition("req-stack")->name, "Drive Stack");
}

TEST_F(CompositeRequests, EditModeWorksOnACopyAndExitSavesOrDiscardsIt) {
    PluginController& c = ControllerWithStack();
    Send({{"type", "saveCompositeDefinition"}, {"definition", DefinitionJson("req-second", "Second")}});
    host.ClearSent();

    Send({{"type", "enterCompositeEditMode"}, {"compositeId", "req-stack"}});
    ASSERT_TRUE(c.IsCompositeEditMode());
    // Entering sends the edit state alone, with no full state after it.
    EXPECT_EQ(host.SentTypes(), std::vector<std::string>{"compositeEditState"});
    EXPECT_EQ(Sent("compositeEditState").at(0)["compositeId"], "req-stack");
    // An unknown id while editing leaves the working copy in place.
    Send({{"type", "enterCompositeEditMode"}, {"compositeId", "nope"}});
    EXPECT_EQ(c.compositeEditTarget->id, "req-stack");
    // A second composite replaces the copy silently.
    Send({{"type", "enterCompositeEditMode"}, {"compositeId", "req-second"}});
    EXPECT_EQ(c.compositeEditTarget->id, "req-second");
    // While editing, ResolveEditTarget gives the graph of the working copy, so this change does
    // not touch the library's definition.
    c.ResolveEditTarget()->nodes.push_back(RequestNode("extra", "0bcd895e-5d36-4247-a351-6bed1fcb37a8"));

    // Without "save" the edits are thrown away.
    host.ClearSent();
    Send({{"type", "exitCompositeEditMode"}});
    EXPECT_FALSE(c.IsCompositeEditMode());
    EXPECT_EQ(TypesUpToState(), (std::vector<std::string>{"compositeEditModeExited", "state"}));
    EXPECT_EQ(Sent("compositeEditModeExited").at(0),
              json({{"type", "compositeEditModeExited"}, {"compositeId", "req-second"}, {"saved", false}}));
    // Still the five nodes it was saved with; the discarded extra would have made six.
    EXPECT_EQ(c.compositeLibrary.GetDefinition("req-second")->innerGraph.nodes.size(), 5u);

    // With "save" they are written, registered and announced.
    Send({{"type", "enterCompositeEditMode"}, {"compositeId", "req-second"}});
    // The new node is not wired to anything. It serves only to be counted after the save.
    c.ResolveEditTarget()->nodes.push_back(RequestNode("extra", "0bcd895e-5d36-4247-a351-6bed1fcb37a8"));
    host.ClearSent();
    Send({{"type", "exitCompositeEditMode"}, {"save", true}});
    // Saving on exit adds the definition announcement in front of the two messages that a plain
    // exit sends.
    EXPECT_EQ(TypesUpToState(),
              (std::vector<std::string>{"compositeDefinitionAdded", "compositeEditModeExited", "state"}));
    EXPECT_EQ(Sent("compositeEditModeExited").at(0)["saved"], true);
    EXPECT_EQ(c.compositeLibrary.GetDefinition("req-second")->innerGraph.nodes.size(), 6u);
    EXPECT_EQ(json::parse(ReadText(UserSaveFolder() / "req-second.json"))["innerGraph"]["nodes"].size(), 6u);

    // Leaving while not editing answers with an empty id and the flag as asked.
    host.ClearSent();
    Send({{"type", "exitCompositeEditMode"}, {"save", true}});
    EXPECT_EQ(Sent("compositeEditModeExited").at(0),
              json({{"type", "compositeEditModeExited"}, {"compositeId", ""}, {"saved", true}}));
}

// A write that fails on exit keeps the edits: the error, then the edit state
// again, and edit mode stays on for another try or a cancel.
TEST_F(CompositeRequests, AFailedWriteOnExitKeepsEditMode) {
    PluginController& c = ControllerWithStack();
    Send({{"type", "enterCompositeEditMode"}, {"compositeId", "req-stack"}});
    c.ResolveEditTarget()->nodes.push_back(RequestNode("extra", "0bcd895e-5d36-4247-a351-6bed1fcb37a8"));
    // A plain file now takes the folder's place, so the definition file cannot be created below it
    // and the write has to fail.
    fs::remove_all(UserSaveFolder());
    std::ofstream(UserSaveFolder()) << "a file where the folder belongs";
    host.ClearSent();
    Send({{"type", "exitCompositeEditMode"}, {"save", true}});
    // Neither an exit message nor a state is sent, so the page does not take edit mode for
    // finished.
    EXPECT_EQ(host.SentTypes(), (std::vector<std::string>{"error", "compositeEditState"}));
    EXPECT_EQ(LastError(), json({{"type", "error"},
                                 {"message", "Composite save failed"},
                                 {"detail", "Could not write definition file on exit"}}));
    ASSERT_TRUE(c.IsCompositeEditMode());
    // The working copy keeps its sixth node while the library still has five, so a failed write
    // must not be followed by registering the definition.
    EXPECT_EQ(c.compositeEditTarget->innerGraph.nodes.size(), 6u);
    EXPECT_EQ(c.compositeLibrary.GetDefinition("req-stack")->innerGraph.nodes.size(), 5u);

    // With the obstacle gone the folder can be created again. The retry saves the kept edits
    // without entering edit mode a second time.
    fs::remove(UserSaveFolder());
    Send({{"type", "exitCompositeEditMode"}, {"save", true}});
    EXPECT_FALSE(c.IsCompositeEditMode());
    EXPECT_EQ(c.compositeLibrary.GetDefinition("req-stack")->innerGraph.nodes.size(), 6u);
}

TEST_F(CompositeRequests, DeleteRemovesTheUserFileAndAlwaysAnswers) {
    PluginController& c = ControllerWithStack();
    Send({{"type", "deleteCompositeDefinition"}, {"id", "req-stack"}});
    // The removal is announced first and the full state follows, the same order as for a save.
    EXPECT_EQ(TypesUpToState(), (std::vector<std::string>{"compositeDefinitionRemoved", "state"}));
    EXPECT_TRUE(c.compositeLibrary.GetAll().empty());
    EXPECT_FALSE(EffectRegistry::Instance().HasType("composite:req-stack"));
    EXPECT_FALSE(fs::exists(UserSaveFolder() / "req-stack.json"));

    host.ClearSent();
    Send({{"type", "deleteCompositeDefinition"}, {"id", "never-there"}});
    // An id the library does not know gets the same answer, so the page can drop a stale entry.
    EXPECT_EQ(Sent("compositeDefinitionRemoved").at(0)["id"], "never-there");
    EXPECT_EQ(Sent("state").size(), 1u);
}

TEST_F(CompositeRequests, StartUpReadsFactoryBeforeUserAndFactoryBeatsLegacy) {
    // The folders have to be set and filled before MakeController, because the composites are read
    // while the controller starts.
    host.assetsPath = home.Path() / "assets";
    // This is the root handed to the loader, which looks for "factory" and "user" folders below
    // it; hence the second "factory" in the paths written further down.
    const fs::path factory = host.assetsPath / "ui" / "assets" / "composites";
    const fs::path legacy = host.userDataPath / "composites";
    const auto write = [](const fs::path& file, const json& definition) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << definition.dump(2);
    };
    write(factory / "factory" / "f.json", DefinitionJson("req-factory", "Factory"));
    write(factory / "factory" / "shared.json", DefinitionJson("req-shared", "Factory shared"));
    write(legacy / "factory" / "l.json", DefinitionJson("req-legacy"));
    // Uses the id of a factory definition, to show that the user's version replaces it and does
    // not appear beside it.
    write(SettingsFolder() / "composites" / "user" / "mine.json", DefinitionJson("req-shared", "Mine"));

    PluginController& c = MakeController();
    // req-legacy is absent: the legacy folder is not read when the factory folder exists.
    EXPECT_EQ(SortedIds(c), (std::vector<std::string>{"req-factory", "req-shared"}));
    EXPECT_EQ(c.compositeLibrary.GetDefinition("req-shared")->name, "Mine");
    const std::string log = SessionLog();
    // The factory line counts its own two files. The total is also 2, because the user's
    // req-shared replaced an entry instead of adding one.
    EXPECT_NE(log.find("Loaded factory composite definitions from " + util::PathToUtf8(factory) + ": 2"),
              std::string::npos);
    EXPECT_NE(log.find("Composite library total definitions: 2"), std::string::npos);
    EXPECT_EQ(log.find("Loaded legacy"), std::string::npos);

    // Saving a factory id replaces it in place and writes the user folder only.
    LoadPage();
    // Taken before the save, so the comparison needs no assumption about the order in which the
    // folder was listed.
    const std::vector<std::string> order = LibraryIds(c);
    Send({{"type", "saveCompositeDefinition"}, {"definition", DefinitionJson("req-factory", "Changed")}});
    EXPECT_EQ(LibraryIds(c), order);
    EXPECT_EQ(c.compositeLibrary.GetDefinition("req-factory")->name, "Changed");
    EXPECT_TRUE(fs::exists(UserSaveFolder() / "req-factory.json"));
    EXPECT_EQ(json::parse(ReadText(factory / "factory" / "f.json"))["name"], "Factory");

    // Without the factory folder the legacy one is read.
    c.compositeLibrary.RemoveDefinition("req-factory");
    // These calls clear the library but leave the user files on disk, so the reload below finds
    // both ids again in the user folder.
    c.compositeLibrary.RemoveDefinition("req-shared");
    fs::remove_all(factory);
    c.LoadCompositeLibrary();
    // The legacy folder is read into an empty library before the user folder, so its only
    // definition comes first.
    EXPECT_EQ(LibraryIds(c).front(), "req-legacy");
    EXPECT_EQ(SortedIds(c), (std::vector<std::string>{"req-factory", "req-legacy", "req-shared"}));
    EXPECT_NE(SessionLog().find("Loaded legacy factory composite definitions from"), std::string::npos);
}

// Renders a two-second plucked tone through one preset in the mixer of a new
// controller on the host's folder.
std::vector<float> Render(FakePluginHost& host, const Preset& preset) {
    // A new controller on the same host folder reads the saved composites from disk and starts
    // without presets, so only the given preset is heard.
    PluginController c(host);
    c.Initialize();
    EXPECT_EQ(c.mixer.GetPresetCount(), 0);
    c.Prepare(48000.0, 128);
    EXPECT_TRUE(c.mixer.AddActivePreset(preset, preset.id, preset.name));
    std::vector<float> rendered;
    std::array<float, 128> left{}, right{};
    // 750 blocks of 128 frames are 96000 frames, two seconds at 48 kHz.
    for (int block = 0; block < 750; ++block) {
        for (int i = 0; i < 128; ++i) {
            // Time is counted from the start of the whole render and not of the block, so the tone
            // has no jumps at block borders.
            const double t = (block * 128 + i) / 48000.0;
            // A 110 Hz sine with a peak of 0.4, struck again every half second. Before each new
            // strike the envelope has fallen to exp(-1), about 0.37. The changing level matters
            // because a nonlinear stage reacts to it.
            left[static_cast<std::size_t>(i)] = right[static_cast<std::size_t>(i)] =
                static_cast<float>(0.4 * std::sin(2.0 * M_PI * 110.0 * t) * std::exp(-2.0 * std::fmod(t, 0.5)));
        }
        float* io[2] = {left.data(), right.data()};
        EXPECT_TRUE(c.ProcessAudio(io, io, 128));
        // The processing is in place, so the buffer now holds the output. Both channels had the
        // same input, and one is enough for the comparison.
        rendered.insert(rendered.end(), left.begin(), left.end());
    }
    return rendered;
}

// Saved by request, read back by a new controller on the same folder, and a
// preset that plays it sounds like the same chain laid out flat.
TEST_F(CompositeRequests, ASavedCompositeIsLoadedByTheNextControllerAndSoundsLikeItsChain) {
    ControllerWithStack();
    // The first controller is destroyed before the next one is made, so the new library can have
    // the definition only from the saved file.
    controller.reset();
    PluginController& c = MakeController();
    ASSERT_EQ(LibraryIds(c), (std::vector<std::string>{"req-stack"}));
    ASSERT_TRUE(fs::exists(SettingsFolder() / "composites" / "user" / "req-stack.json"));

    Preset composite;
    composite.id = "with-composite";
    // -7.5 lies inside the exposed range of -24..6 and differs from the stored -3, so the test
    // also shows that the value reaches the inner gain.
    composite.graph = RequestChain({RequestNode("stack", "composite:req-stack", {{"level", -7.5}})});
    // The same nodes as the stored inner graph, the exposed level set on the gain.
    Preset flat;
    flat.id = "flat";
    // Copied from the loaded definition and not rebuilt by hand, so both renders use the same node
    // parameters, including those added while reading.
    flat.graph = c.compositeLibrary.GetDefinition("req-stack")->innerGraph;
    for (GraphNode& node : flat.graph.nodes)
        if (node.id == "g") node.params["gainDb"] = -7.5;
    const std::vector<float> a = Render(host, composite);
    const std::vector<float> b = Render(host, flat);
    // An assertion that stops the test, since the loop below reads b at the indices of a.
    ASSERT_EQ(a.size(), b.size());
    double peak = 0.0, difference = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        peak = std::max(peak, std::fabs(double(b[i])));
        difference = std::max(difference, std::fabs(double(a[i]) - double(b[i])));
    }
    // Two silent renders would also agree, so the signal must be clearly audible before the
    // difference means anything.
    EXPECT_GT(peak, 0.05);
    EXPECT_LE(difference, 1e-6);
}

TEST_F(CompositeRequests, ASecondRunningControllerReloadsOnACompositeChange) {
    PluginController& a = ControllerWithStack();
    FakePluginHost otherHost;
    // The same data path gives both controllers the same settings folder, which is how a change
    // made by one can reach the other.
    otherHost.userDataPath = host.userDataPath;
    PluginController b(otherHost);
    b.Initialize();
    b.OnWebContentLoaded();
    ASSERT_EQ(LibraryIds(b), (std::vector<std::string>{"req-stack"}));

    // Messages go straight to one controller here, because the fixture's Send addresses only its
    // own.
    a.HandleUIMessage(json({{"type", "saveCompositeDefinition"}, {"definition", DefinitionJson("req-new")}}).dump());
    a.HandleUIMessage(json({{"type", "deleteCompositeDefinition"}, {"id", "req-stack"}}).dump());
    // This request is the point where the second controller notices the change and reloads. It has
    // to drop the deleted definition as well as pick up the new one.
    b.HandleUIMessage(R"({"type":"getSharedSyncState"})");
    EXPECT_EQ(LibraryIds(b), (std::vector<std::string>{"req-new"}));
    // Both controllers share the process-wide registry, so the reload must leave the new type
    // registered and must not bring the removed one back.
    EXPECT_TRUE(EffectRegistry::Instance().HasType("composite:req-new"));
    EXPECT_FALSE(EffectRegistry::Instance().HasType("composite:req-stack"));
}

}  // namespace
}  // namespace raredazo::test
