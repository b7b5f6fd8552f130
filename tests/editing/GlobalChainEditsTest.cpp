/*
 * Checks the page messages that change what surrounds the presets: the global chain, the input
 * mode and the amp and cab switches. Every test starts with an empty preset chain, sends messages
 * and reads the result from the mixer's configuration, the host's record or the session log.
 * Transpose and gate are looked up in the graph before the presets, equaliser and doubler in the
 * one after them.
 */
#include <chrono>
#include <future>

#include "tests/editing/EditingFixture.h"

namespace raredazo::test {
namespace {

using nlohmann::json;
using GlobalChainEdits = EditingFixture;

const GraphNode& PreNode(PluginController& c, const char* id) {
    return *controller_detail::FindGraphNode(c.mixer.GetGlobalChainConfig().preChainGraph, id);
}

const GraphNode& PostNode(PluginController& c, const char* id) {
    return *controller_detail::FindGraphNode(c.mixer.GetGlobalChainConfig().postChainGraph, id);
}

TEST_F(GlobalChainEdits, TransposeSemitonesAreCutClampedAndEnableTheNode) {
    PluginController& c = Start(Chain({}));
    struct Case {
        json value;
        double semitones;
        bool enabled;
    };
    // Values are cut towards zero and held within -12 to 12: -3.7 gives -3, 15 gives 12, and true
    // counts as 1. Zero switches the node off and other results switch it on. The cases share one
    // controller, so the node is seen going on, off and on again.
    const Case cases[] = {{15, 12, true}, {0, 0, false}, {-3.7, -3, true}, {true, 1, true}, {-99, -12, true}};
    for (const Case& test : cases) {
        Send({{"type", "setGlobalChainParam"}, {"path", "transpose.semitones"}, {"value", test.value}});
        EXPECT_EQ(PreNode(c, "global_transpose").params.at("semitones"), test.semitones) << test.value;
        EXPECT_EQ(PreNode(c, "global_transpose").enabled, test.enabled) << test.value;
    }
}

TEST_F(GlobalChainEdits, LegacyNamesConvertTheirNumbers) {
    PluginController& c = Start(Chain({}));
    // The legacy name rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. The path
    // "transpose.semitones" would cut both to 2 and -2.
    Send({{"type", "setParameter"}, {"name", "transpose"}, {"value", 2.5}});
    EXPECT_EQ(PreNode(c, "global_transpose").params.at("semitones"), 3);
    Send({{"type", "setParameter"}, {"name", "transpose"}, {"value", -2.5}});
    EXPECT_EQ(PreNode(c, "global_transpose").params.at("semitones"), -3);

    // The gate is switched on first, so the next message has something to change. A legacy number
    // counts as on only above 0.5: 0.5 itself is off and 0.51 is on.
    Send({{"type", "setGlobalChainParam"}, {"path", "gate.enabled"}, {"value", true}});
    Send({{"type", "setParameter"}, {"name", "gateEnabled"}, {"value", 0.5}});
    EXPECT_FALSE(PreNode(c, "global_gate").enabled);
    Send({{"type", "setParameter"}, {"name", "gate_enabled"}, {"value", 0.51}});
    EXPECT_TRUE(PreNode(c, "global_gate").enabled);
    // A boolean is not a number for the legacy message, so this is ignored and the gate stays on.
    Send({{"type", "setParameter"}, {"name", "gateEnabled"}, {"value", false}});
    EXPECT_TRUE(PreNode(c, "global_gate").enabled);
    // A name in the style of the newer paths is unknown to the legacy message. Both ignored
    // messages must leave a line in the log, as the page gets no other sign.
    Send({{"type", "setParameter"}, {"name", "gate.threshold"}, {"value", -40}});
    const std::string log = SessionLog();
    EXPECT_NE(log.find("Ignoring setParameter without a numeric value: gateEnabled"), std::string::npos);
    EXPECT_NE(log.find("Ignoring setParameter for unknown parameter: gate.threshold"), std::string::npos);

    Send({{"type", "setParameter"}, {"name", "eqHighMidQ"}, {"value", 2.0}});
    EXPECT_EQ(PostNode(c, "global_eq").params.at("highMidQ"), 2.0);
}

TEST_F(GlobalChainEdits, ValuesOfTheWrongKindOrNotFiniteChangeNothing) {
    PluginController& c = Start(Chain({}));
    const GlobalSignalChainConfig before = c.mixer.GetGlobalChainConfig();
    // In turn: no value at all, a number for a switch, and a boolean for a gain.
    Send({{"type", "setGlobalChainParam"}, {"path", "eq.lowGain"}});
    Send({{"type", "setGlobalChainParam"}, {"path", "eq.enabled"}, {"value", 1}});
    Send({{"type", "setGlobalChainParam"}, {"path", "eq.lowGain"}, {"value", true}});
    // This one is raw text because 1e400 is beyond the range of a double and could not be put in a
    // json object as a number.
    c.HandleUIMessage(R"({"type":"setGlobalChainParam","path":"input.gain","value":1e400})");
    Send({{"type", "setGlobalChainParam"}, {"path", "no.such.path"}, {"value", 1}});
    EXPECT_EQ(c.mixer.GetGlobalChainConfig(), before);
    // The refused messages must have left the engine lock free. It is released again at once, so
    // that the teardown can take it.
    ASSERT_TRUE(c.engineMutex.try_lock());
    c.engineMutex.unlock();
}

TEST_F(GlobalChainEdits, GainsAreLimitedAndStereoLinkAndDoublerFollowTheirRules) {
    PluginController& c = Start(Chain({}));
    // Both gains are pulled to the nearest limit, 24 above and -120 below, instead of being
    // refused.
    Send({{"type", "setGlobalChainParam"}, {"path", "input.gain"}, {"value", 60}});
    Send({{"type", "setGlobalChainParam"}, {"path", "output.gain"}, {"value", -500}});
    EXPECT_EQ(c.mixer.GetGlobalChainConfig().inputGain, 24.0);
    EXPECT_EQ(c.mixer.GetGlobalChainConfig().outputGain, -120.0);
    // The link is stored as 0.0 or 1.0 and nothing between: 0.49 becomes 0.0 and true becomes 1.0.
    Send({{"type", "setGlobalChainParam"}, {"path", "gate.stereoLink"}, {"value", 0.49}});
    EXPECT_EQ(PreNode(c, "global_gate").params.at("stereoLink"), 0.0);
    Send({{"type", "setGlobalChainParam"}, {"path", "gate.stereoLink"}, {"value", true}});
    EXPECT_EQ(PreNode(c, "global_gate").params.at("stereoLink"), 1.0);
    // The path says "delay" but the node's parameter is "time", and a delay of 0 is raised to 0.5.
    Send({{"type", "setGlobalChainParam"}, {"path", "doubler.delay"}, {"value", 0}});
    EXPECT_EQ(PostNode(c, "global_doubler").params.at("time"), 0.5);
}

TEST_F(GlobalChainEdits, TheLimiterSwitchesAtOnceWithoutPersisting) {
    PluginController& c = Start(Chain({}));
    const int notified = host.stateChangedCount;
    Send({{"type", "setGlobalChainParam"}, {"path", "limiter.enabled"}, {"value", true}});
    EXPECT_TRUE(c.mixer.IsOutputLimiterEnabled());
    EXPECT_TRUE(c.mixer.GetGlobalChainConfig().limiterEnabled);
    // The limiter takes effect in the mixer and its configuration, yet the host is not told of a
    // changed state. The equaliser message that follows proves that the counter does move for
    // other settings.
    EXPECT_EQ(host.stateChangedCount, notified);
    Send({{"type", "setGlobalChainParam"}, {"path", "eq.enabled"}, {"value", true}});
    EXPECT_GT(host.stateChangedCount, notified);
}

TEST_F(GlobalChainEdits, InputModeRequestsAndTheirReply) {
    // The kind of host is chosen before Start() makes the controller.
    host.standalone = true;
    PluginController& c = Start(Chain({}));
    Send({{"type", "setInputMode"}, {"mode", "monoSum"}});
    EXPECT_TRUE(c.mixer.IsMonoMode());
    // "monoSum" is held as mono mode with input channel 2, while the reply gives "mono" as the
    // effective mode.
    EXPECT_EQ(c.mixer.GetInputChannel(), 2);
    ASSERT_EQ(host.sent.size(), 1u);
    const json reply = json::parse(host.sent[0]);
    EXPECT_EQ(reply["type"], "inputModeChanged");
    EXPECT_EQ(reply["mode"], "monoSum");
    EXPECT_EQ(reply["effectiveMode"], "mono");
    EXPECT_EQ(reply["hostControlled"], false);
    EXPECT_EQ(reply["inputChannels"], 2);

    // When both spellings are present "monoMode" wins over "mono", so mono stays on although
    // "mono" is false.
    Send({{"type", "setInputMode"}, {"monoMode", true}, {"mono", false}, {"channel", 1}});
    EXPECT_TRUE(c.mixer.IsMonoMode());
    EXPECT_EQ(c.mixer.GetInputChannel(), 1);
    Send({{"type", "setInputMode"}, {"inputChannel", 0.0}});
    EXPECT_EQ(c.mixer.GetInputChannel(), 1);
    Send({{"type", "setInputMode"}, {"mode", "dualMono"}});
    EXPECT_EQ(json::parse(host.sent.back())["mode"], "dualMono");
    EXPECT_EQ(json::parse(host.sent.back())["effectiveMode"], "dualMono");
}

TEST_F(GlobalChainEdits, ThePlugInKeepsMonoModeOff) {
    host.standalone = false;
    PluginController& c = Start(Chain({}));
    Send({{"type", "setInputMode"}, {"mode", "mono1"}});
    // A plug-in leaves the channel layout to its host, so the request changes nothing. The reply
    // still goes out, so that the page can set its control back.
    EXPECT_FALSE(c.mixer.IsMonoMode());
    const json reply = json::parse(host.sent.back());
    EXPECT_EQ(reply["monoMode"], false);
    EXPECT_EQ(reply["hostControlled"], true);
}

TEST_F(GlobalChainEdits, AmpCabStateEchoesTheSwitches) {
    Start(Chain({}));
    // Switches that are left out are reported as on, so even the empty request gets an answer. The
    // third message has a number where a boolean belongs and gets none, which leaves two replies.
    Send({{"type", "setAmpCabState"}});
    Send({{"type", "setAmpCabState"}, {"ampEnabled", false}});
    Send({{"type", "setAmpCabState"}, {"cabEnabled", 1}});
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[0], R"({"ampEnabled":true,"cabEnabled":true,"type":"ampCabStateChanged"})");
    EXPECT_EQ(host.sent[1], R"({"ampEnabled":false,"cabEnabled":true,"type":"ampCabStateChanged"})");
}

}  // namespace
}  // namespace raredazo::test
