// The Custom Effect node with guests written in WAT: the guest interface, the
// mix and gains, parameters and slots, the descriptor and hostile modules.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/graph/SignalGraph.h"
#include "engine/graph/SignalGraphExecutor.h"
#include "engine/wasm/WasmEffect.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/WasmModules.h"

namespace raredazo {
namespace {

namespace fs = std::filesystem;
using test::GuestSpec;

// Gives each test its own scratch directory and the shared steps: `Write` turns a guest
// description into a module file, `Load` prepares a node and hands it that file, and `Frame`
// pushes one stereo sample through it.
class WasmEffectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests that run at the same time out of
        // each other's files.
        dir = fs::temp_directory_path() / ("qm-wasm-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a directory left behind by an aborted run may already have
        // this name.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path Write(const std::string& name, const GuestSpec& g) { return test::WriteGuest(dir / name, g); }

    // Prepared first, then loaded, as the executor does.
    static bool Load(WasmEffect& node, const fs::path& module, std::vector<fs::path> extra = {}) {
        node.Prepare(48000.0, 64);
        // The refs stay default and just match the file list in length. The module takes slot 0
        // and the extra files follow from slot 1, which are the numbers guests use to read them.
        std::vector<ResourceRef> refs(1 + extra.size());
        std::vector<fs::path> files{module};
        files.insert(files.end(), extra.begin(), extra.end());
        return node.LoadResources(refs, files);
    }

    // One frame through the node: (left, right) out.
    static std::pair<float, float> Frame(WasmEffect& node, float l, float r) {
        // The outputs start at -99, which no test expects, so a node that leaves an output
        // unwritten is caught.
        float inL = l, inR = r, outL = -99.0f, outR = -99.0f;
        float* in[2] = {&inL, &inR};
        float* out[2] = {&outL, &outR};
        node.Process(in, out, 1);
        return {outL, outR};
    }

    fs::path dir;
};

TEST_F(WasmEffectTest, GuestsInAGraphPlayThroughTheExecutor) {
    // The graph names its node only by the type string "wasm_host", so the effect must be
    // registered before the executor is given the graph.
    RegisterAllEffects();
    GuestSpec half;
    half.process = "(f32.mul (local.get 0) (f32.const 0.5)) (f32.mul (local.get 1) (f32.const 0.5))";
    const struct {
        const char* name;
        GuestSpec guest;
        float gain;
    } cases[] = {{"identity.wasm", GuestSpec{}, 1.0f}, {"half.wasm", half, 0.5f}};
    for (const auto& c : cases) {
        SignalGraph graph;
        GraphNode node;
        node.id = "fx";
        node.type = "wasm_host";
        ResourceRef ref;
        ref.resourceType = "wasm";
        ref.filePath = Write(c.name, c.guest);
        node.resources.push_back(ref);
        graph.nodes.push_back(node);
        graph.edges.push_back(GraphEdge{"__input__", "fx"});
        graph.edges.push_back(GraphEdge{"fx", "__output__"});
        SignalGraphExecutor executor;
        executor.SetGraph(graph);
        executor.Prepare(48000.0, 32);
        std::vector<float> inL(32), inR(32), outL(32), outR(32);
        for (int i = 0; i < 32; ++i) {
            // The two ramps differ in sign and slope, so swapped or duplicated channels fail the
            // comparison. At frame 10 the inputs are 0.1 and -0.2, and the half guest gives 0.05
            // and -0.1.
            inL[i] = 0.01f * static_cast<float>(i);
            inR[i] = -0.02f * static_cast<float>(i);
        }
        float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        executor.Process(in, out, 32);
        for (int i = 0; i < 32; ++i) {
            EXPECT_NEAR(outL[i], c.gain * inL[i], 1e-6f) << c.name << " frame " << i;
            EXPECT_NEAR(outR[i], c.gain * inR[i], 1e-6f) << c.name << " frame " << i;
        }
    }
}

// Each guest, one frame of (0.5, -0.25) with the given mix and output gain.
TEST_F(WasmEffectTest, GuestInterfaceCases) {
    GuestSpec legacy;
    legacy.legacyNames = true;
    legacy.process = "(f32.neg (local.get 0)) (local.get 1)";
    GuestSpec noReset;
    noReset.withReset = false;
    GuestSpec badPrepare;
    badPrepare.prepare = "(i32.const 3)";
    // The guest would output 7 on both channels, so the expected 0.5 and -0.25 prove it is not run
    // after its prepare returned 3.
    badPrepare.process = "(f32.const 7) (f32.const 7)";
    GuestSpec envImport;
    // The host does not provide this import, so compiling succeeds and instantiation is the step
    // that fails.
    envImport.imports = R"((import "env" "log" (func (param i32))))";
    GuestSpec zero;
    zero.process = "(f32.const 0) (f32.const 0)";
    GuestSpec nanLeft;
    // Only the left result is not finite. The case expects the left input 0.5 in its place while
    // the right channel keeps the guest's 0.125, so the replacement is made per channel.
    nanLeft.process = "(f32.const nan) (f32.const 0.125)";
    GuestSpec tempo;
    // Index 8, just past the parameter slots 0 to 7, reads the tempo, which is 120 until "bpm" is
    // set. Index 9 has no meaning and reads 0.
    tempo.process = "(call $read_param (i32.const 8)) (call $read_param (i32.const 9))";
    GuestSpec negativeSlot;
    // A negative slot reads 0 instead of trapping. Slot 0 reads 1 because this guest has no
    // descriptor; with one, an undeclared slot reads 0.
    negativeSlot.process = "(call $read_param (i32.const -1)) (call $read_param (i32.const 0))";

    // About 1.995, so the case without a reset export expects 0.998 and -0.499. It shows that the
    // output gain still applies when the module did not load and the input is passed through.
    const double sixDb = std::pow(10.0, 6.0 / 20.0);
    const struct {
        const char* name;
        GuestSpec guest;
        // The mix blends guest and input: at 0.5 with a silent guest, the left output is 0.5 * 0 +
        // 0.5 * 0.5 = 0.25.
        double mix;
        double outputGainDb;
        float left, right;
        const char* error;  // expected lastError; empty: none
    } cases[] = {
        {"legacy names", legacy, 1.0, 0.0, -0.5f, -0.25f, ""},
        {"no reset export", noReset, 1.0, 6.0, static_cast<float>(0.5 * sixDb), static_cast<float>(-0.25 * sixDb),
         "WASM module is missing required export 'audiofx_reset' (legacy 'raredazo_reset' is also accepted)."},
        {"prepare 3", badPrepare, 1.0, 0.0, 0.5f, -0.25f, "WASM prepare returned non-zero status 3."},
        {"env import", envImport, 1.0, 0.0, 0.5f, -0.25f, "Failed to instantiate WASM module: "},
        {"mix 0.5, guest (0,0)", zero, 0.5, 0.0, 0.25f, -0.125f, ""},
        {"NaN left", nanLeft, 1.0, 0.0, 0.5f, 0.125f, ""},
        {"tempo and slot 9", tempo, 1.0, 0.0, 120.0f, 0.0f, ""},
        {"slot -1 and slot 0 default", negativeSlot, 1.0, 0.0, 0.0f, 1.0f, ""},
    };
    for (const auto& c : cases) {
        WasmEffect node;
        // Both parameters are set before the load, so the cases also need them to survive it.
        node.SetParam("mix", c.mix);
        node.SetParam("outputGainDb", c.outputGainDb);
        const bool loaded = Load(node, Write("guest.wasm", c.guest));
        const std::string error = node.GetConfig("lastError");
        EXPECT_EQ(loaded, std::string(c.error).empty()) << c.name << ": " << error;
        // Compares only as many characters as the expected text has, so the instantiation case can
        // name its fixed beginning and leave the runtime's own wording open.
        EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << c.name;
        // Runs after failed loads too, since the node must still produce output then.
        const auto [l, r] = Frame(node, 0.5f, -0.25f);
        EXPECT_NEAR(l, c.left, 1e-5f) << c.name;
        EXPECT_NEAR(r, c.right, 1e-5f) << c.name;
    }
}

TEST_F(WasmEffectTest, TempoReachesTheGuestAndNegativeLatencyIsZero) {
    GuestSpec g;
    // Slot 0 is the module file itself, so the right channel returns the size of the guest's own
    // file.
    g.process = "(call $read_param (i32.const 8)) (f32.convert_i32_s (call $read_resource_size (i32.const 0)))";
    g.latency = "(i32.const -5)";
    const fs::path path = Write("tempo.wasm", g);
    WasmEffect node;
    ASSERT_TRUE(Load(node, path)) << node.GetConfig("lastError");
    EXPECT_EQ(node.GetLatencySamples(), 0);
    // Set after loading, so the new tempo has to reach a guest that is already running, with no
    // reload.
    node.SetParam("bpm", 90.0);
    const auto [l, r] = Frame(node, 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(l, 90.0f);
    EXPECT_FLOAT_EQ(r, static_cast<float>(fs::file_size(path)));
}

TEST_F(WasmEffectTest, ResourceBytesAreReadBySlotAndOffset) {
    // (size of slot 1, byte at offset 1 of slot 1); past the end and negative give 0.
    GuestSpec g;
    // Offset 3 is the first one past the three bytes and offset -1 lies before them. Both add 0,
    // so the sum stays at 200 from offset 1. That byte is above 127, so a signed read would give
    // -56.
    g.process = R"((f32.convert_i32_s (call $read_resource_size (i32.const 1)))
                   (f32.convert_i32_s (i32.add (i32.add
                      (call $read_resource_byte (i32.const 1) (i32.const 1))
                      (call $read_resource_byte (i32.const 1) (i32.const 3)))
                      (call $read_resource_byte (i32.const 1) (i32.const -1)))))";
    const fs::path blob = test::WriteBytes(dir / "blob.bin", {10, 200, 30});
    WasmEffect node;
    ASSERT_TRUE(Load(node, Write("bytes.wasm", g), {blob})) << node.GetConfig("lastError");
    const auto [l, r] = Frame(node, 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(l, 3.0f);
    EXPECT_FLOAT_EQ(r, 200.0f);
}

TEST_F(WasmEffectTest, RightOnlyInputReachesBothArguments) {
    GuestSpec g;
    g.process = "(f32.mul (local.get 0) (f32.const 2)) (f32.mul (local.get 1) (f32.const 3))";
    WasmEffect node;
    ASSERT_TRUE(Load(node, Write("scale.wasm", g)));
    float inR = 0.25f, outL = 0.0f, outR = 0.0f;
    // With no left buffer, the right sample feeds both guest arguments: 0.25 * 2 = 0.5 and 0.25 *
    // 3 = 0.75. The different factors show which argument reached which output.
    float* in[2] = {nullptr, &inR};
    float* out[2] = {&outL, &outR};
    node.Process(in, out, 1);
    EXPECT_FLOAT_EQ(outL, 0.5f);
    EXPECT_FLOAT_EQ(outR, 0.75f);
}

TEST_F(WasmEffectTest, SlotKeysAndGuestIdsMeetOnTheDeclaredSlot) {
    GuestSpec g;
    // The descriptor index and the guest slot differ on purpose: entry 0 sits on slot 2. Code that
    // used the index as the slot would pass the value to slot 0.
    g.descriptor = "param.0.id=drive\nparam.0.slot=2\nparam.0.default=0.4\n";
    g.process = "(call $read_param (i32.const 2)) (call $read_param (i32.const 0))";
    const fs::path path = Write("drive.wasm", g);

    WasmEffect node;
    // The "paramN" keys count from 1, so "param3" is slot 2. It is set before the descriptor is
    // known and has to win over the declared default of 0.4.
    node.SetParam("param3", 0.7);
    ASSERT_TRUE(Load(node, path)) << node.GetConfig("lastError");
    EXPECT_FLOAT_EQ(Frame(node, 0, 0).first, 0.7f);
    EXPECT_FLOAT_EQ(Frame(node, 0, 0).second, 0.0f) << "an undeclared slot defaults to 0 under a descriptor";

    // The guest's id and the slot key share one value. Writing "drive" replaces the 0.7 set
    // through "param3", the reload keeps it, and both keys read back 0.2.
    node.SetParam("drive", 0.2);
    ASSERT_TRUE(Load(node, path));
    EXPECT_FLOAT_EQ(Frame(node, 0, 0).first, 0.2f);
    EXPECT_DOUBLE_EQ(node.GetParam("param3"), 0.2);
    EXPECT_DOUBLE_EQ(node.GetParam("drive"), 0.2);

    // The slot keys end at "param8". A key beyond them is stored and read back but leaves the
    // guest's slots alone.
    node.SetParam("param9", 1.0);
    EXPECT_DOUBLE_EQ(node.GetParam("param9"), 1.0);
    EXPECT_FLOAT_EQ(Frame(node, 0, 0).first, 0.2f);

    // A zero block size or a zero sample rate makes the whole call ineffective: the 256 that comes
    // with the bad rate is not taken either. The loaded guest and its parameters stay usable.
    node.Prepare(48000.0, 0);
    node.Prepare(0.0, 256);
    EXPECT_EQ(node.maxBlockSize, 64);
    EXPECT_EQ(node.sampleRate, 48000.0);
    EXPECT_FLOAT_EQ(Frame(node, 0, 0).first, 0.2f);

    node.SetParam("mix", std::numeric_limits<double>::quiet_NaN());
    EXPECT_DOUBLE_EQ(node.GetParam("mix"), 1.0) << "a non-finite value is not taken";
}

TEST_F(WasmEffectTest, NoResourcesIsTheSlotZeroText) {
    WasmEffect node;
    EXPECT_FALSE(node.LoadResources({}, {}));
    EXPECT_EQ(node.GetConfig("lastError"), "WASM effect requires a module resource in slot 0.");
    EXPECT_FALSE(node.HasResource());
    // The exact comparison holds because at the default mix and gain the pass-through must not
    // change the samples at all.
    EXPECT_EQ(Frame(node, 0.5f, 0.25f), std::make_pair(0.5f, 0.25f));
}

TEST_F(WasmEffectTest, DescriptorTextFromTheGuest) {
    GuestSpec g;
    // Mixes CRLF line ends, a comment, an empty line and blanks around key, '=' and value. Three
    // entries remain, and the name comes out without its trailing blank.
    g.descriptor = "# comment\r\neffect.name = Warm Drive \r\n\r\nparam.0.id=drive\r\nparam.0.max=10\r\n";
    WasmEffect node;
    ASSERT_TRUE(Load(node, Write("warm.wasm", g))) << node.GetConfig("lastError");
    const WasmModuleDescriptor& d = node.Descriptor();
    EXPECT_EQ(d.name, "Warm Drive");
    ASSERT_EQ(d.parameters.size(), 1u);
    // No slot is declared, so the parameter takes its index, 0.
    EXPECT_EQ(d.parameters[0].slot, 0u);
    EXPECT_EQ(d.parameters[0].definition.key, "drive");
    // The display name falls back to the id when the descriptor gives none.
    EXPECT_EQ(d.parameters[0].definition.name, "drive");
    EXPECT_EQ(d.parameters[0].definition.defaultValue, 0.0);
    EXPECT_EQ(d.parameters[0].definition.min, 0.0);
    EXPECT_EQ(d.parameters[0].definition.max, 10.0);
    EXPECT_EQ(d.parameters[0].definition.step, 0.0);
    EXPECT_EQ(d.entries.size(), 3u);
}

TEST_F(WasmEffectTest, DescriptorRangeAndLineFailures) {
    GuestSpec zeroLength;
    zeroLength.descriptorPtr = "(i32.const 17)";  // writes the exports with length 0
    GuestSpec pastEnd;
    pastEnd.descriptor = "x";
    // One wasm page is 65536 bytes, so this address is the first one after a one-page memory and
    // even a single byte does not fit.
    pastEnd.descriptorPtr = "(i32.const 65536)";
    GuestSpec huge;
    huge.descriptor = "x";
    // Pointer plus length is 2147483648, which a signed 32-bit sum cannot hold. The range check
    // has to add in a wider type, or the end would turn negative and seem to fit.
    huge.descriptorPtr = "(i32.const 0x7fffffff)";
    GuestSpec negative;
    negative.descriptor = "x";
    negative.descriptorPtr = "(i32.const -1)";
    GuestSpec noValue;
    // The first line is valid, yet the descriptor must be empty afterwards: one bad line discards
    // the whole text. The reported line has its surrounding blanks removed.
    noValue.descriptor = "effect.name=A\n novalue \n";
    GuestSpec emptyKey;
    emptyKey.descriptor = " = 3\n";
    GuestSpec onlyPtr;
    // Added through `extra` because the descriptor fields of the spec are for guests that have
    // both exports.
    onlyPtr.extra = R"((func (export "audiofx_descriptor_ptr") (result i32) (i32.const 0)))";

    const struct {
        const char* name;
        GuestSpec guest;
        const char* error;
    } cases[] = {
        {"length 0", zeroLength, ""},
        {"one byte past the end", pastEnd, "WASM descriptor range falls outside exported guest memory."},
        {"pointer near 2^31", huge, "WASM descriptor range falls outside exported guest memory."},
        {"negative pointer", negative, "WASM descriptor pointer and length must be non-negative."},
        {"novalue", noValue, "WASM descriptor line is missing '=': novalue"},
        {"empty key", emptyKey, "WASM descriptor contains an empty key."},
        {"only one export", onlyPtr,
         "WASM descriptor exports must provide both 'audiofx_descriptor_ptr' and 'audiofx_descriptor_len'."},
    };
    for (const auto& c : cases) {
        WasmEffect node;
        EXPECT_EQ(Load(node, Write("d.wasm", c.guest)), std::string(c.error).empty()) << c.name;
        EXPECT_EQ(node.GetConfig("lastError"), c.error) << c.name;
        // Holds for the length 0 guest as well, which loads without an error and counts as having
        // no descriptor.
        EXPECT_EQ(node.Descriptor(), WasmModuleDescriptor{}) << c.name;
        EXPECT_EQ(Frame(node, 0.5f, 0.25f), std::make_pair(0.5f, 0.25f)) << c.name;
    }
}

// Keeps the order of the list and does not merge repeated keys, so a test controls exactly which
// entries the parser sees.
std::vector<WasmMetadataEntry> Entries(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<WasmMetadataEntry> entries;
    for (const auto& [k, v] : list) entries.push_back({k, v});
    return entries;
}

TEST(WasmDescriptor, EntriesBuildOrFailWithTheirTexts) {
    // The slot texts are chosen around integer conversion. "4294967297" is 2^32 + 1 and would
    // become the valid slot 1 if it were narrowed to 32 bits before the check. "-1" must not slip
    // through as a large unsigned number either.
    const struct {
        const char* name;
        std::vector<WasmMetadataEntry> entries;
        const char* error;
    } failures[] = {
        {"param 8 without slot", Entries({{"param.8.id", "x"}}),
         "WASM descriptor param.8 declares slot outside the supported 0..7 range."},
        {"slot -1 wraps", Entries({{"param.0.id", "x"}, {"param.0.slot", "-1"}}),
         "WASM descriptor param.0 declares slot outside the supported 0..7 range."},
        {"missing id", Entries({{"param.2.name", "x"}}), "WASM descriptor param.2 is missing required 'id'."},
        {"two on slot 1",
         Entries({{"param.0.id", "a"}, {"param.0.slot", "1"}, {"param.1.id", "b"}, {"param.1.slot", "1"}}),
         "WASM descriptor declares multiple parameters for guest slot 1."},
        {"duplicate id", Entries({{"param.0.id", "a"}, {"param.1.id", "a"}}),
         "WASM descriptor declares duplicate parameter id 'a'."},
        {"max below min", Entries({{"param.0.id", "a"}, {"param.0.min", "2"}, {"param.0.max", "1"}}),
         "WASM descriptor param 'a' has max < min."},
        {"resource slot 0", Entries({{"resource.0.id", "ir"}, {"resource.0.slot", "0"}}),
         "WASM descriptor resource 'ir' must use a positive resource slot; slot 0 is reserved for the module itself."},
        {"resource slot past int32", Entries({{"resource.0.id", "ir"}, {"resource.0.slot", "4294967297"}}),
         "WASM descriptor resource 'ir' declares resource slot 4294967297, above the largest supported slot "
         "2147483647."},
        {"resource without id", Entries({{"resource.3.type", "ir"}}),
         "WASM descriptor resource.3 is missing required 'id'."},
    };
    for (const auto& c : failures) {
        std::string error;
        // The entries go through their JSON form first, so a rejection here comes from the
        // descriptor rules and not from malformed JSON.
        EXPECT_FALSE(WasmEffect::ParseDescriptorConfig(WasmEffect::SerializeDescriptorConfig(c.entries), &error))
            << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }

    std::string error;
    // One descriptor collects the accepted oddities: gaps in the indices, a leading zero, empty
    // values, a number that does not parse and an unknown key. None of them is an error.
    const auto d = WasmEffect::ParseDescriptorConfig(
        WasmEffect::SerializeDescriptorConfig(Entries({{"param.0.id", "mode"},
                                                       {"param.0.labels", "Off| Low |High"},
                                                       {"param.01.id", "x"},
                                                       {"param.3.id", "tone"},
                                                       {"param.3.labels", "a||b"},
                                                       {"param.3.unit", "dB"},
                                                       {"param.3.step", "0.5"},
                                                       {"resource.0.id", "ir"},
                                                       {"resource.0.type", ""},
                                                       {"resource.0.parameterValue", "nope"},
                                                       {"effect.category", ""},
                                                       {"effect.thumbnailBase64", "QUJD"},
                                                       {"other.key", "kept"}})),
        &error);
    ASSERT_TRUE(d) << error;
    ASSERT_EQ(d->parameters.size(), 3u);
    // Labels are split at '|' and trimmed. An empty piece is kept, so "a||b" gives three labels
    // and the later ones hold their positions.
    EXPECT_EQ(d->parameters[0].definition.labels, (std::vector<std::string>{"Off", "Low", "High"}));
    // Labels without an explicit unit or step make the parameter an enum with step 1. The "tone"
    // parameter has labels too, but its own "dB" and 0.5 win.
    EXPECT_EQ(d->parameters[0].definition.unit, "enum");
    EXPECT_EQ(d->parameters[0].definition.step, 1.0);
    EXPECT_EQ(d->parameters[1].definition.key, "x") << "param.01 is index 1";
    EXPECT_EQ(d->parameters[1].slot, 1u);
    EXPECT_EQ(d->parameters[2].slot, 3u);
    EXPECT_EQ(d->parameters[2].definition.labels, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(d->parameters[2].definition.unit, "dB");
    EXPECT_EQ(d->parameters[2].definition.step, 0.5);
    ASSERT_EQ(d->resources.size(), 1u);
    // Without a declared slot the resource index is shifted by one, because slot 0 holds the
    // module: resource 0 lands on slot 1.
    EXPECT_EQ(d->resources[0].resourceIndex, 1);
    // An empty resource type is kept as given, while an empty category falls back to "utility".
    EXPECT_EQ(d->resources[0].resourceType, "");
    EXPECT_EQ(d->resources[0].displayName, "ir");
    EXPECT_EQ(d->resources[0].parameterValue, 0.0);
    EXPECT_EQ(d->category, "utility");
    EXPECT_EQ(d->thumbnailDataUrl, "data:image/png;base64,QUJD");
    // The count covers the entries as they were passed in, including the unknown "other.key" and
    // those whose value was replaced by a default.
    EXPECT_EQ(d->entries.size(), 13u);
}

TEST(WasmDescriptor, ConfigFormReadsBackAndRefusesOtherShapes) {
    const auto entries = Entries({{"effect.name", "Fuzz"}, {"param.0.id", "drive"}});
    const std::string text = WasmEffect::SerializeDescriptorConfig(entries);
    // Pins the exact text: entries in their order, "key" before "value" and no whitespace.
    EXPECT_EQ(text, R"([{"key":"effect.name","value":"Fuzz"},{"key":"param.0.id","value":"drive"}])");
    const auto back = WasmEffect::ParseDescriptorConfig(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entries, entries);
    EXPECT_EQ(back->name, "Fuzz");

    std::string error;
    // Valid JSON of the wrong shape has its own message. A key of the wrong type and broken syntax
    // share the parse prefix, after which the JSON library's wording is left open.
    EXPECT_FALSE(WasmEffect::ParseDescriptorConfig("{}", &error));
    EXPECT_EQ(error, "WASM descriptor config must be a JSON array of { key, value } entries.");
    EXPECT_FALSE(WasmEffect::ParseDescriptorConfig(R"([{"key":5,"value":"x"}])", &error));
    EXPECT_EQ(error.rfind("Failed to parse WASM descriptor config: ", 0), 0u) << error;
    EXPECT_FALSE(WasmEffect::ParseDescriptorConfig("[", &error));
    EXPECT_EQ(error.rfind("Failed to parse WASM descriptor config: ", 0), 0u) << error;

    // Array items that are not objects, and objects without a key, are skipped instead of failing
    // the whole text, so one entry is left.
    const auto mixed = WasmEffect::ParseDescriptorConfig(R"([{"key":"effect.name","value":"A"},7,{"value":"v"}])");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->name, "A");
    EXPECT_EQ(mixed->entries.size(), 1u);

    // Bytes that are not UTF-8 are replaced, never thrown over.
    const std::string bad = WasmEffect::SerializeDescriptorConfig(Entries({{"effect.name", "Fu\xffzz"}}));
    // The byte 0xff cannot occur in UTF-8. It is written as U+FFFD, the bytes ef bf bd, and the
    // letters around it survive.
    EXPECT_NE(bad.find("Fu\xef\xbf\xbdzz"), std::string::npos) << bad;
}

// Hostile guests end in their trap or failure text and the node then passes
// its input times the output gain.
TEST_F(WasmEffectTest, HostileGuestsEndWithinTheirBudgets) {
    GuestSpec spinProcess;
    spinProcess.process = "(loop $l (br $l)) (f32.const 0) (f32.const 0)";
    GuestSpec spinStart;
    // A start function runs during instantiation, before prepare can be called, so the budget must
    // already be in force at that point.
    spinStart.extra = "(func $spin (loop $l (br $l))) (start $spin)";
    GuestSpec spinDescriptor;
    spinDescriptor.descriptor = "effect.name=x";
    // The loop runs before the pointer is returned, which puts the endless call in the descriptor
    // step of loading.
    spinDescriptor.descriptorPtr = "(loop $l (br $l)) (i32.const 16)";
    GuestSpec recursion;
    recursion.extra = "(func $down (result f32) (call $down))";
    recursion.process = "(call $down) (call $down)";
    GuestSpec hugeMemory;
    // 65536 pages of 64 KiB are 4 GiB. The module is refused for its declared size, before any
    // guest code runs.
    hugeMemory.memory = "(memory (export \"memory\") 65536)";
    GuestSpec growPastCap;
    // The result of the grow is dropped and prepare returns 0, so loading succeeds although 300
    // more pages exceed the limit of 256. The store then hits 16777216 = 256 * 65536, the first
    // address beyond the limit, and traps.
    growPastCap.prepare = "(drop (memory.grow (i32.const 300))) (i32.const 0)";
    growPastCap.process = "(f32.store (i32.const 16777216) (f32.const 1)) (f32.const 0) (f32.const 0)";
    GuestSpec spinReset;
    spinReset.reset = "(loop $l (br $l))";

    const struct {
        const char* name;
        GuestSpec guest;
        // False where the failure happens while loading, true where the guest loads and first
        // fails in `Process`.
        bool loads;
        const char* error;
    } cases[] = {
        {"endless process", spinProcess, true, "WASM process trapped: instruction budget of"},
        {"endless start", spinStart, false, "Failed to instantiate WASM module: instruction budget of"},
        {"endless descriptor", spinDescriptor, false,
         "WASM descriptor call trapped for 'audiofx_descriptor_ptr': instruction budget of"},
        {"endless recursion", recursion, true, "WASM process trapped: call stack exhausted"},
        {"65536 initial pages", hugeMemory, false,
         "Failed to compile WASM module: memory of 65536 initial pages is above the limit of 256 pages"},
        {"memory.grow past the cap", growPastCap, true, "WASM process trapped: out of bounds memory access"},
    };
    for (const auto& c : cases) {
        WasmEffect node;
        node.SetParam("outputGainDb", -6.0);
        // About 0.501, so the expected outputs are 0.2506 and -0.1253. A gain other than 1 tells a
        // pass-through with output gain from a plain copy.
        const float g = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
        EXPECT_EQ(Load(node, Write("hostile.wasm", c.guest)), c.loads) << c.name << ": " << node.GetConfig("lastError");
        // Two blocks: the failing frame and the ones after it pass the input through.
        for (int block = 0; block < 2; ++block) {
            std::vector<float> inL(16, 0.5f), inR(16, -0.25f), outL(16), outR(16);
            float* in[2] = {inL.data(), inR.data()};
            float* out[2] = {outL.data(), outR.data()};
            node.Process(in, out, 16);
            for (int i = 0; i < 16; ++i) {
                ASSERT_NEAR(outL[i], 0.5f * g, 1e-6f) << c.name << " block " << block << " frame " << i;
                ASSERT_NEAR(outR[i], -0.25f * g, 1e-6f) << c.name;
            }
        }
        // Read after both blocks, so the text of the first failure must still be there once the
        // node only passes its input.
        EXPECT_EQ(node.GetConfig("lastError").rfind(c.error, 0), 0u) << c.name << ": " << node.GetConfig("lastError");
    }

    WasmEffect node;
    ASSERT_TRUE(Load(node, Write("spin-reset.wasm", spinReset)));
    // `Reset` reports its trap through "lastError". From then on the guest is out of use and the
    // next frame is the input at 0 dB.
    node.Reset();
    EXPECT_EQ(node.GetConfig("lastError").rfind("WASM reset trapped: instruction budget of", 0), 0u);
    EXPECT_EQ(Frame(node, 0.5f, 0.25f), std::make_pair(0.5f, 0.25f));
}

TEST_F(WasmEffectTest, InspectionReadsTheDescriptorWithoutRunningTheGuest) {
    GuestSpec g;
    g.descriptor = "effect.name=Inspected\nparam.0.id=drive\n";
    // Prepare and process would both trap at once, so a descriptor without an error proves that
    // inspection calls neither.
    g.prepare = "(unreachable)";
    g.process = "(unreachable)";
    const fs::path path = Write("inspect.wasm", g);
    std::string error;
    const auto d = WasmEffect::InspectModuleFile(path, &error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->name, "Inspected");
    EXPECT_EQ(d->parameters.size(), 1u);

    // A module without descriptor exports is not a failure: the result is present but holds an
    // empty descriptor. A failed inspection gives no result and fills `error`.
    const auto none = WasmEffect::InspectModuleFile(Write("plain.wasm", GuestSpec{}), &error);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, WasmModuleDescriptor{});

    EXPECT_FALSE(WasmEffect::InspectModuleFile(dir / "missing.wasm", &error));
    EXPECT_EQ(error, "WASM module file not found: " + (dir / "missing.wasm").string());
    EXPECT_FALSE(WasmEffect::InspectModuleFile(test::WriteBytes(dir / "empty.wasm", {}), &error));
    EXPECT_EQ(error, "WASM module file is empty: " + (dir / "empty.wasm").string());
    EXPECT_FALSE(WasmEffect::InspectModuleFile(test::WriteBytes(dir / "junk.wasm", {1, 2, 3, 4}), &error));
    EXPECT_EQ(error.rfind("Failed to compile WASM module: ", 0), 0u) << error;
}

// Loaded guests process blocks without a heap operation, and a block of
// NaN and inf input leaves the guest's filter state finite.
TEST_F(WasmEffectTest, LoadedGuestsProcessWithoutHeapOperations) {
    for (const auto& [name, guest] : {std::pair{"identity", GuestSpec{}}, std::pair{"biquad", test::BiquadGuest()},
                                      std::pair{"fir", test::FirGuest()}}) {
        WasmEffect node;
        ASSERT_TRUE(Load(node, Write(std::string(name) + ".wasm", guest))) << node.GetConfig("lastError");
        // The fixed seed gives each guest the same noise in each run, so a failure can be
        // repeated.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        std::vector<float> inL(64), inR(64), outL(64), outR(64);
        float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        for (int block = 0; block < 20; ++block) {
            for (int i = 0; i < 64; ++i) {
                inL[i] = noise(random);
                inR[i] = noise(random);
            }
            if (block == 5) inL[3] = std::numeric_limits<float>::quiet_NaN();
            // Created after the buffers are filled and the names are built, so that it counts just
            // the work of `Process` and `Reset`.
            test::AllocationGuard guard;
            node.Process(in, out, 64);
            // Resets fall on blocks 0, 7 and 14. Block 6 therefore follows the NaN of block 5
            // without a reset between them, and its finite output shows that the filter state
            // stayed finite by itself.
            if (block % 7 == 0) node.Reset();
            EXPECT_EQ(guard.HeapOperations(), 0u) << name << " block " << block;
            if (block > 5) {
                // Checks the left channel, the one that received the NaN. A NaN caught in a
                // filter's feedback would show in each later block up to the next reset.
                for (int i = 0; i < 64; ++i) ASSERT_TRUE(std::isfinite(outL[i])) << name << " block " << block;
            }
        }
        EXPECT_EQ(node.GetConfig("lastError"), "") << name;
    }
}

}  // namespace
}  // namespace raredazo
