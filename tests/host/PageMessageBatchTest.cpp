#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/controller/UiBridge.h"
#include "host/PageMessageBatch.h"

namespace {

using quillmoor::editor::PageMessageBatch;
using raredazo::ui::BuildIPlugReceiveScript;

const std::string kState = R"({"activePresetId":"p1","type":"state"})";
const std::string kQuietLevels =
    R"({"d":[],"i":[-120.0,-120.0,0,0],"o":[-120.0,-120.0,0,0],"r":[-120.0,-120.0,0,0],"seq":1,"type":"sld"})";
const std::string kLoudLevels =
    R"({"d":[],"i":[-6.0,-9.0,0,0],"o":[-6.0,-9.0,0,0],"r":[-6.0,-9.0,0,0],"seq":1,"type":"sld"})";
const std::string kDsp =
    R"({"blockSize":128,"sampleRate":48000.0,"stats":{"dspLoadPercent":0.5},"type":"dspPerformance"})";

TEST(PageMessageBatch, DeliversEveryMessageInOrderThroughOneScript) {
    PageMessageBatch batch;
    EXPECT_FALSE(batch.add(kQuietLevels));  // may wait
    EXPECT_TRUE(batch.add(kState));         // goes at the next turn, and takes the levels along
    EXPECT_FALSE(batch.add(kDsp));
    EXPECT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch.takeScript(0),
              BuildIPlugReceiveScript(kQuietLevels) + BuildIPlugReceiveScript(kState) + BuildIPlugReceiveScript(kDsp));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.takeScript(5), "");
}

TEST(PageMessageBatch, OnlyTheEngineTelemetryTypesMayWait) {
    const struct {
        const char* json;
        bool prompt;
    } cases[] = {
        {R"({"nodes":[],"seq":2,"type":"sldRoster"})", false},
        {R"({"id":"an1","seq":2,"type":"sldA"})", false},
        {R"({"id":"eq","s":[],"scope":"pre","type":"sldS"})", false},
        {R"({"nodes":[],"type":"spatialPosition"})", false},
        {R"({"presets":[],"type":"presetList"})", true},
        {R"({"type":"tunerUpdate"})", true},
        {R"({"type":"metronomeBeat"})", true},
        {R"({"nested":{"type":"sld"}})", true},  // the type of an inner object
        {R"({"type":"sld","x":1})", true},       // not the engine's member order
        {R"({"message":"x","type":"error"})", true},
    };
    for (const auto& c : cases) {
        PageMessageBatch batch;
        EXPECT_EQ(batch.add(c.json), c.prompt) << c.json;
    }
}

TEST(PageMessageBatch, TelemetryWaitsNoLongerThanThePageTakesToShowIt) {
    PageMessageBatch batch;
    // Nothing has gone out yet: the first telemetry goes at once.
    batch.add(kQuietLevels);
    EXPECT_TRUE(batch.due(1000));
    batch.takeScript(1000);
    EXPECT_FALSE(batch.due(2000));  // nothing queued

    // Changed levels wait up to the meters' redraw period.
    batch.add(kLoudLevels);
    EXPECT_FALSE(batch.due(1000 + PageMessageBatch::kLevelsHoldMs - 1));
    EXPECT_TRUE(batch.due(1000 + PageMessageBatch::kLevelsHoldMs));
    batch.takeScript(1100);

    // The same levels again, and the DSP figures, wait up to the text's period.
    batch.add(kLoudLevels);
    batch.add(kDsp);
    EXPECT_FALSE(batch.due(1100 + PageMessageBatch::kLevelsHoldMs));
    EXPECT_FALSE(batch.due(1100 + PageMessageBatch::kReadoutHoldMs - 1));
    EXPECT_TRUE(batch.due(1100 + PageMessageBatch::kReadoutHoldMs));

    // A change arriving in the meantime shortens the wait of the whole batch.
    batch.add(kQuietLevels);
    EXPECT_TRUE(batch.due(1100 + PageMessageBatch::kLevelsHoldMs));
    batch.takeScript(1200);

    // The millisecond counter wraps.
    batch.takeScript(0xFFFFFFF0u);
    batch.add(kLoudLevels);
    EXPECT_FALSE(batch.due(0x00000010u));
    EXPECT_TRUE(batch.due(0xFFFFFFF0u + PageMessageBatch::kLevelsHoldMs));
}

}  // namespace
