// The telemetry publisher: its six messages against golden texts written from
// the number rules (not from the code), and its tick dividers, send windows,
// roster numbering and spectrum watch on a fake clock.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/mixer/SilenceRest.h"
#include "engine/monitoring/TelemetryPublisher.h"
#include "tests/support/ChainPreset.h"
#include "tests/support/FakePluginHost.h"

namespace raredazo::test {
namespace {

using controller_detail::LinearFromDb;
using controller_detail::ToDbFS;
using nlohmann::json;

// Golden texts made by an independent script from the writing rules.
constexpr const char* kRoster =
    R"({"barkRange":[-96.0,0.0,20.0,15500.0],"nodes":[["pre","","gate","noise_gate",0],["preset","p1","amp1","amp_type",0],["post","","an","input_analyzer",1]],"seq":7,"spectrogramRange":[-120.0,0.0,20.0,20000.0],"type":"sldRoster"})";
// Each node takes five numbers in "d", in roster order and without a name: peak and RMS in dB, two
// clip figures and the channel count. The groups "i", "o" and "r" hold peak, RMS, clip count and a
// clipped flag. An output peak of 1.2 gives 20 x log10(1.2) = 1.58, written 1.6, and an input peak
// of exactly 1.0 sets the flag although its count is 0.
constexpr const char* kLevels =
    R"({"d":[-120.0,-120.0,0,0,2,-3.0,-12.3,0,0,1,-20.0,-26.0,0,0,2],"i":[0.0,-119.2,0,1],"o":[1.6,-10.5,3,1],"r":[-6.0,-12.0,0,0],"seq":7,"type":"sld"})";
// Bands are whole dB with halves rounded away from zero: -95.5 gives -96 and 2.5 gives 3. A band
// that is not finite becomes the floor of -120, and -0.4 is written as 0, not -0. In "l" the long
// fractions are intended: a value is rounded to a whole number of steps and multiplied by the
// step, so 0.3 becomes 3 x 0.1 = 0.30000000000000004. The loudness that the snapshot leaves unset
// is null.
constexpr const char* kAnalyzer =
    R"({"b":[-96,3,-120,-60,-60,-60,-60,-60,-60,-60,-60,-60,-60,-60,-60,-60,-60,-60,-60,-60,-60,-60,-60,-60],"id":"an","l":[12.345678999999999,3.141593,-12.3,0.30000000000000004,0.191,-23.5,null,-30.0,2,1,0],"s":[-96,3,-120,0,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120,-120],"seq":7,"t":1700000000123,"type":"sldA"})";
constexpr const char* kSpectrum =
    R"({"id":"amp1","presetId":"p1","r":[20.0,20000.0,-96.0,0.0],"s":[-96,-95,-95,-94,-93,-92,-92,-91,-90,-89,-89,-88,-87,-86,-86,-85,-84,-83,-83,-82,-81,-80,-80,-79,-78,-77,-77,-76,-75,-74,-74,-73,-72,-71,-71,-70,-69,-68,-68,-67,-66,-65,-65,-64,-63,-62,-62,-61,-60,-59,-59,-58,-57,-56,-56,-55,-54,-53,-53,-52,-51,-50,-50,-49,-48,-47,-47,-46,-45,-44,-44,-43,-42,-41,-41,-40,-39,-38,-38,-37,-36,-35,-35,-34,-33,-32,-32,-31,-30,-29,-29,-28,-27,-26,-26,-25,-24,-23,-23,-22,-21,-20,-20,-19,-18,-17,-17,-16,-15,-14,-14,-13,-12,-11,-11,-10,-9,-8,-8,-7,-6,-5,-5,-4,-3,-2,-2,-1],"scope":"preset","type":"sldS"})";
// The first node has an empty preset identifier, so its "presetId" is left out. The members of
// each object stand in alphabetical order.
constexpr const char* kSpatial =
    R"({"nodes":[{"azimuth":30.5,"distance":1.25,"elevation":-10.0,"ildDb":3.5,"itdUs":250.0,"moving":false,"nodeId":"sp1","rateHz":0.5,"scope":"pre"},{"azimuth":-45.25,"distance":2.0,"elevation":5.0,"ildDb":-1.5,"itdUs":-120.5,"moving":true,"nodeId":"sp2","presetId":"p1","rateHz":1.5,"scope":"preset"}],"type":"spatialPosition"})";
// The figures agree with each other: 128 samples at 48000 Hz last 2666.67 µs, the two nodes add up
// to 123.5 µs, and 123.5 / 2666.67 is 4.63125 percent. The node keys are sorted, so "p1::amp1"
// comes before "pre::gate" although the test fills them in the other order.
constexpr const char* kPerformance =
    R"({"blockSize":128,"sampleRate":48000.0,"stats":{"dspLoadPercent":4.63125,"nodeLatencySamples":{"p1::amp1":64,"pre::gate":0},"nodeProcessingTimesUs":{"p1::amp1":100.25,"pre::gate":23.25},"realTimeUs":2666.6666666666665,"totalLatencySamples":64,"totalProcessingTimeUs":123.5},"type":"dspPerformance"})";

// Fills the fields that the roster and the levels need. The analyzer reading stays empty unless
// the caller adds one.
MixerTelemetry::NodeSignalLevel Node(const char* scope, const char* presetId, const char* nodeId, const char* type,
                                     std::int32_t channels, double peak, double rms) {
    MixerTelemetry::NodeSignalLevel node;
    node.stage = scope;
    node.instanceId = presetId;
    node.nodeId = nodeId;
    node.type = type;
    node.outputChannels = channels;
    node.peak = peak;
    node.rms = rms;
    return node;
}

// Input for the golden texts. Changing a value or the order of the nodes here means changing the
// roster, levels and analyzer texts as well; the analyzer node must stay at index 2, where the
// message test looks for it.
MixerTelemetry::Snapshot ThreeNodeSnapshot() {
    MixerTelemetry::Snapshot snapshot;
    snapshot.rawInputLevels = {0.5, 0.25, 0};
    snapshot.inputLevels = {1.0, 0.0000011, 0};  // peak exactly 1.0: clipped, no clip count
    snapshot.outputLevels = {1.2, 0.3, 3};
    snapshot.nodeLevels.push_back(Node("pre", "", "gate", "noise_gate", 2, 0.0, 0.0));
    snapshot.nodeLevels.push_back(Node("preset", "p1", "amp1", "amp_type", 1, 0.7079457843841379, 0.2434));
    auto analyzer = Node("post", "", "an", "input_analyzer", 2, 0.1, 0.05);
    SignalGraphExecutor::AnalyzerReading reading;
    reading.peakPercent = 12.3456785;
    reading.rmsPercent = 3.14159265;
    reading.levelDbu = -12.25;
    reading.levelDbv = 0.3;
    // Just under the half step, so three decimals must give 0.191 and not 0.192.
    reading.levelVolts = 0.1914999;
    reading.momentaryLufs = -23.45;
    reading.integratedLufs = -30.04;
    reading.channelCount = 2;
    reading.channelsDiffer = true;
    reading.loudnessReady = false;
    // 64 bands on the floor, with the first four replaced by rounding cases and a NaN.
    reading.spectrogram.assign(64, -120.0f);
    reading.spectrogram[0] = -95.5f;
    reading.spectrogram[1] = 2.5f;
    reading.spectrogram[2] = std::numeric_limits<float>::quiet_NaN();
    reading.spectrogram[3] = -0.4f;
    reading.barkBands.assign(24, -60.25f);
    reading.barkBands[0] = -95.5f;
    reading.barkBands[1] = 2.5f;
    reading.barkBands[2] = std::numeric_limits<float>::infinity();
    reading.stamp = 1700000000123;
    analyzer.analyzer = reading;
    snapshot.nodeLevels.push_back(analyzer);
    return snapshot;
}

TEST(TelemetryLevels, ConversionsFollowTheirFormulas) {
    struct Case {
        double in;
        double db;
    };
    // Anything at or below 0.000001, negative values included, lands on the floor of -120 dB.
    // There is no upper limit: 2.0 gives +6.02 dB.
    for (const Case c : {Case{1.0, 0.0}, Case{0.000001, -120.0}, Case{0.0, -120.0}, Case{-1.0, -120.0},
                         Case{0.0000011, -119.1721462968355}, Case{2.0, 6.020599913279624}})
        EXPECT_NEAR(ToDbFS(c.in), c.db, 1e-9) << c.in;
    EXPECT_NEAR(LinearFromDb(-6.0), 0.5011872336272722, 1e-12);
    EXPECT_NEAR(LinearFromDb(20.0), 10.0, 1e-12);
    // A gain that is not finite turns into silence, so that it cannot spread through the audio.
    EXPECT_EQ(LinearFromDb(std::numeric_limits<double>::infinity()), 0.0);
    EXPECT_EQ(LinearFromDb(std::numeric_limits<double>::quiet_NaN()), 0.0);
}

TEST(TelemetryMessages, SixMessagesAreWrittenByteExactly) {
    const auto snapshot = ThreeNodeSnapshot();
    const auto roster = TelemetryPublisher::BuildRoster(snapshot);
    // Compares text and not parsed JSON, so that member order and number format are checked too.
    // Parsing would hide a change from 0 to 0.0.
    EXPECT_EQ(TelemetryPublisher::BuildRosterMessage(roster, 7), kRoster);
    EXPECT_EQ(TelemetryPublisher::BuildLevelsMessage(snapshot, 7), kLevels);
    EXPECT_EQ(TelemetryPublisher::BuildAnalyzerMessage("an", *snapshot.nodeLevels[2].analyzer, 7), kAnalyzer);

    std::array<float, SpectrumTap::kBands> bands{};
    for (std::size_t i = 0; i < bands.size(); ++i) bands[i] = -96.0f + 0.75f * static_cast<float>(i);
    EXPECT_EQ(TelemetryPublisher::BuildSpectrumMessage({"preset", "p1", "amp1"}, bands), kSpectrum);
    // Without a preset identifier the member is left out.
    EXPECT_FALSE(
        json::parse(TelemetryPublisher::BuildSpectrumMessage({"pre", "", "amp1"}, bands)).contains("presetId"));

    // The last number of each readout decides "moving": 0.5 is still at rest and 0.51 is moving,
    // so the limit itself does not count as movement.
    const std::vector<MultiPresetMixer::NodeReadout> readouts = {
        {"pre", "", "sp1", {30.5, -10.0, 1.25, 250.0, 3.5, 0.5, 0.5}},
        {"preset", "p1", "sp2", {-45.25, 5.0, 2.0, -120.5, -1.5, 1.5, 0.51}},
    };
    EXPECT_EQ(TelemetryPublisher::BuildSpatialMessage(readouts), kSpatial);

    SignalGraphExecutor::DSPPerformanceStats stats;
    stats.totalProcessingTimeUs = 123.5;
    stats.realTimeUs = 2666.6666666666665;
    stats.dspLoadPercent = 4.63125;
    stats.nodeProcessingTimesUs = {{"pre::gate", 23.25}, {"p1::amp1", 100.25}};
    stats.nodeLatencySamples = {{"pre::gate", 0}, {"p1::amp1", 64}};
    EXPECT_EQ(TelemetryPublisher::BuildPerformanceMessage(128, 48000.0, stats, 64), kPerformance);
}

TEST(TelemetryMessages, EmptySnapshotAndNonFiniteLevelsStayValid) {
    MixerTelemetry::Snapshot snapshot;
    // JSON has no way to write infinity or NaN, so both become null. The clipped flag is still 1
    // with a count of 0, since an infinite peak lies above full scale.
    snapshot.outputLevels = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 0};
    EXPECT_EQ(TelemetryPublisher::BuildLevelsMessage(snapshot, 0),
              R"({"d":[],"i":[-120.0,-120.0,0,0],"o":[null,null,0,1],"r":[-120.0,-120.0,0,0],"seq":0,"type":"sld"})");
    EXPECT_EQ(TelemetryPublisher::BuildSpatialMessage({}), R"({"nodes":[],"type":"spatialPosition"})");
}

// A publisher on an unprepared mixer, a clock the test moves and a record of what it sent.
class Publisher : public ::testing::Test {
protected:
    // The publisher keeps using the host, the mixer, the list and the clock of this fixture. It is
    // therefore declared last, which makes it the last to be built and the first to be destroyed.
    Publisher()
        : publisher(
              host, mixer, [this](const std::string& text) { sent.push_back(json::parse(text)); },
              [this] { return clock; }) {}

    int Count(const std::string& type) const {
        int n = 0;
        for (const auto& message : sent) n += message["type"] == type ? 1 : 0;
        return n;
    }
    std::vector<std::string> Types() const {
        std::vector<std::string> types;
        for (const auto& message : sent) types.push_back(message["type"]);
        return types;
    }
    // The clock moves before the idle call, so the tick already sees the new time.
    void Tick(std::int64_t advanceNs) {
        clock += advanceNs;
        publisher.OnIdle();
    }

    static constexpr std::int64_t kMs = 1'000'000;
    FakePluginHost host;
    MultiPresetMixer mixer;
    std::vector<json> sent;
    // Starts at one second in nanoseconds and not at 0, which lets a test use 0 for "not sent
    // yet".
    std::int64_t clock = 1'000 * kMs;
    TelemetryPublisher publisher;
};

// Figures that have not changed since the last send (this unprepared mixer's
// zeros, or chains resting on silence) are not repeated by idle ticks; an
// explicit request still brings them.
TEST_F(Publisher, PerformanceFiguresComeEveryTwelfthTickWhenTheyChange) {
    std::vector<int> ticksWithPerformance;
    for (int tick = 1; tick <= 30; ++tick) {
        const int before = Count("dspPerformance");
        // The change at tick 20 must wait for the next check, at tick 24; the divider is not
        // restarted by it.
        if (tick == 20) host.blockSize = 512;  // the figures change
        Tick(20 * kMs);
        if (Count("dspPerformance") > before) ticksWithPerformance.push_back(tick);
    }
    EXPECT_EQ(ticksWithPerformance, (std::vector<int>{12, 24}));
    EXPECT_EQ(sent.front()["type"], "sldRoster");  // tick 3: the first diagnostics
    // The checks at ticks 36, 48 and 60 find the figures of tick 24 again and send nothing.
    for (int tick = 31; tick <= 60; ++tick) Tick(20 * kMs);
    EXPECT_EQ(Count("dspPerformance"), 2);
    publisher.RequestPerformanceStats();  // "getPerformanceStats", served once its window allows
    // The request comes 36 ticks, or 720 ms, after the last send and so outside the 200 ms window.
    // The check at tick 72 finds the same figures and adds no second message.
    for (int tick = 61; tick <= 72; ++tick) Tick(20 * kMs);
    EXPECT_EQ(Count("dspPerformance"), 3);
}

TEST_F(Publisher, RequestsInsideTheWindowAreServedOnceAfterIt) {
    publisher.RequestPerformanceStats();
    EXPECT_EQ(Count("dspPerformance"), 1);
    // Halfway through the 200 ms window: both requests are only remembered, as one pending send.
    clock += 100 * kMs;
    publisher.RequestPerformanceStats();
    publisher.RequestPerformanceStats();  // adds nothing
    EXPECT_EQ(Count("dspPerformance"), 1);
    std::int64_t sentAt = 0;
    // The steps land 116, 132 and so on up to 196 ms after the first send, and then on 212 ms, the
    // first one past the window.
    for (int i = 0; i < 10 && sentAt == 0; ++i) {
        clock += 16 * kMs;
        publisher.TrySendPendingPerformanceStats();
        if (Count("dspPerformance") == 2) sentAt = clock;
    }
    EXPECT_GE(sentAt - (1'000 * kMs), 200 * kMs);
    // 216 is the window plus one step of 16 ms, the latest moment at which a polling caller may
    // see the message.
    EXPECT_LT(sentAt - (1'000 * kMs), 216 * kMs);
    // Far outside the window the call still sends nothing, because serving the request cleared it.
    clock += 1'000 * kMs;
    publisher.TrySendPendingPerformanceStats();
    EXPECT_EQ(Count("dspPerformance"), 2);

    // Diagnostics: 50 ms.
    publisher.RequestSignalDiagnostics();
    clock += 49 * kMs;
    publisher.RequestSignalDiagnostics();
    EXPECT_EQ(Count("sld"), 1);
    // Exactly 50 ms after the last send the window is open, so the limit is inclusive.
    clock += 1 * kMs;
    publisher.TrySendPendingSignalDiagnostics();
    EXPECT_EQ(Count("sld"), 2);
}

TEST_F(Publisher, RosterIsNumberedAndSentOnlyWhenDirtyOrChanged) {
    publisher.RequestSignalDiagnostics();
    ASSERT_EQ(Types(), (std::vector<std::string>{"sldRoster", "sld"}));
    // Levels name no nodes, so a receiver matches them to a roster by number. Both must carry the
    // same one, and the roster has to arrive first.
    EXPECT_EQ(sent[0]["seq"], 1);
    EXPECT_EQ(sent[1]["seq"], 1);
    sent.clear();
    // 60 ms is past the 50 ms window, so the request is served at once and only the dirty flag
    // decides whether a roster goes with it.
    clock += 60 * kMs;
    publisher.RequestSignalDiagnostics();
    EXPECT_EQ(Types(), (std::vector<std::string>{"sld"}));
    sent.clear();
    clock += 60 * kMs;
    publisher.rosterDirty = true;  // what "getSignalDiagnostics" does
    publisher.RequestSignalDiagnostics();
    ASSERT_EQ(Types(), (std::vector<std::string>{"sldRoster", "sld"}));
    EXPECT_EQ(sent[0]["seq"], 2);
    EXPECT_EQ(sent[1]["seq"], 2);
}

// On silence with nothing changing, the periodic diagnostics repeat the same
// levels: after the first, idle ticks send none. An explicit request, and a
// roster made dirty, still bring them.
TEST_F(Publisher, UnchangedLevelsAreNotResentByIdleTicks) {
    // 60 ticks of 16 ms hold many periodic checks, yet only the first may send.
    for (int tick = 0; tick < 60; ++tick) Tick(16 * kMs);
    EXPECT_EQ(Count("sldRoster"), 1);
    EXPECT_EQ(Count("sld"), 1);
    sent.clear();
    clock += 60 * kMs;
    publisher.RequestSignalDiagnostics();  // "getSignalDiagnostics"
    EXPECT_EQ(Types(), (std::vector<std::string>{"sld"}));
    sent.clear();
    publisher.rosterDirty = true;  // "setSignalDiagnosticsEnabled"
    // The dirty flag brings one roster, and one set of levels under its new number even though the
    // levels are unchanged. After that the ticks are quiet again.
    for (int tick = 0; tick < 60; ++tick) Tick(16 * kMs);
    EXPECT_EQ(Count("sldRoster"), 1);
    EXPECT_EQ(Count("sld"), 1);
}

// While the chains rest on silence the periodic checks come five times less
// often; the first tick after the rest ends checks at once, and then at the
// usual pace. What a check finds is seen here through a change it must send:
// a roster made dirty, figures that changed.
TEST_F(Publisher, PeriodicChecksSlowWhileTheChainsRestAndResumeAtTheFirstTickAfter) {
    constexpr int kBlock = 128;
    mixer.Prepare(48000.0, kBlock);
    mixer.PreparePresetSwap(ChainPreset({}), "a", "a");
    mixer.CommitPresetSwap();
    std::vector<float> inL(kBlock, 0.0f), inR(kBlock, 0.0f), outL(kBlock), outR(kBlock);
    float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    const auto render = [&](int blocks) {
        for (int b = 0; b < blocks; ++b) mixer.Process(in, out, kBlock);
    };
    // Renders silence for the hold time and half a second more, which is enough to bring the mixer
    // to rest. The fake clock does not move while rendering.
    render(static_cast<int>((SilenceRest::kHoldSeconds + 0.5) * 48000.0 / kBlock));
    ASSERT_TRUE(mixer.IsResting());

    const struct {
        const char* type;
        std::function<void()> change;
        int awake;
    } checks[] = {
        {"sldRoster", [this] { publisher.rosterDirty = true; }, 3},
        {"dspPerformance", [this] { host.blockSize = host.blockSize == 512 ? 256 : 512; }, 12},
    };
    for (const auto& check : checks) {
        // Makes the change, then returns the number of ticks until its message, or -1 after 200
        // ticks. The longest expected wait is 60. Ticks of 20 ms keep the send windows out of the
        // result: 3 ticks are 60 ms against 50, and 12 are 240 ms against 200.
        const auto ticksUntilSent = [&] {
            check.change();
            const int before = Count(check.type);
            for (int tick = 1; tick <= 200; ++tick) {
                Tick(20 * kMs);
                if (Count(check.type) > before) return tick;
            }
            return -1;
        };
        // The first call ends on a send and so lines up the counter. Only the second measures a
        // whole interval: 15 ticks for the roster, 60 for the figures.
        ticksUntilSent();  // from wherever the counter stood
        EXPECT_EQ(ticksUntilSent(), check.awake * 5) << check.type << " while resting";
        // Stops in the middle of a resting interval, at 6 of 15 or 24 of 60 ticks. That is already
        // longer than the awake interval, so the check is due as soon as the rest ends.
        for (int tick = 0; tick < check.awake * 2; ++tick) Tick(20 * kMs);
        mixer.WakeFromRest();  // what an edit does; the next block runs the chains
        render(1);
        ASSERT_FALSE(mixer.IsResting());
        EXPECT_EQ(ticksUntilSent(), 1) << check.type << " at the first tick after the rest";
        EXPECT_EQ(ticksUntilSent(), check.awake) << check.type << " awake";
        // Back to rest, because the next entry of the table starts from there.
        render(static_cast<int>((SilenceRest::kHoldSeconds + 0.5) * 48000.0 / kBlock));
        ASSERT_TRUE(mixer.IsResting());
    }
}

TEST_F(Publisher, WatchLivesFiveSecondsAfterItsLastRepetition) {
    publisher.WatchSpectrum("pre", "", "gate");
    for (int i = 0; i < 5; ++i) {
        // Five rounds of 2 s add up to 10 s, twice the lifetime, so the watch survives only
        // because each round repeats it.
        for (int t = 0; t < 125; ++t)  // 2 s of 16 ms ticks
            Tick(16 * kMs);
        ASSERT_TRUE(publisher.watch.has_value()) << i;
        publisher.WatchSpectrum("pre", "", "gate");
    }
    const std::int64_t last = clock;
    while (publisher.watch && clock - last < 10'000 * kMs) Tick(16 * kMs);
    EXPECT_GE(clock - last, 5'000 * kMs);
    // 5 s is not a whole number of 16 ms ticks: tick 313 falls at 5008 ms, and the watch may be
    // looked at one tick later still.
    EXPECT_LE(clock - last, 5'000 * kMs + 2 * 16 * kMs);  // one spectrum tick is every second idle tick

    // Another node replaces the watch; StopSpectrum ends it.
    publisher.WatchSpectrum("pre", "", "gate");
    // The newer node wins at once; there is no list of watches. The mixer has no such node loaded,
    // and the watch is kept all the same.
    publisher.WatchSpectrum("post", "", "eq");
    EXPECT_EQ(publisher.watch, (TelemetryPublisher::SpectrumWatch{"post", "", "eq"}));
    publisher.StopSpectrum();
    EXPECT_FALSE(publisher.watch.has_value());
}

TEST_F(Publisher, WithoutASenderTheStateStillAdvances) {
    // An empty sender must not be called, since an empty std::function throws. The requests still
    // have to clear their flags, number the roster and note the send time, as if the messages had
    // gone out.
    TelemetryPublisher silent(host, mixer, {}, [this] { return clock; });
    silent.RequestSignalDiagnostics();
    silent.RequestPerformanceStats();
    EXPECT_FALSE(silent.diagnosticsPending);
    EXPECT_FALSE(silent.performancePending);
    EXPECT_EQ(silent.rosterSequence, 1u);
    EXPECT_EQ(silent.lastDiagnosticsSend, clock);
}

}  // namespace
}  // namespace raredazo::test
