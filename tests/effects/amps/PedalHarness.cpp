#include "tests/effects/amps/PedalHarness.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <gtest/gtest.h>

#include "tests/effects/amps/SpectrumProbe.h"

namespace raredazo::test {

double AliasFloorBelow4kHzDb(EffectProcessor& effect, double levelDb, double amplitude) {
    constexpr double fs = 48000.0;
    effect.SetParam("level", levelDb);
    effect.Prepare(fs, 128);
    const std::vector<float> x = SineBlock(5000.0, fs, 24000 + 4800, amplitude);
    const std::vector<float> y = RenderStereo(effect, x, 128);
    const std::vector<float> window(y.end() - 4800, y.end());
    return WorstComponentBelowDb(window, fs, 5000.0, 4000.0);
}

AliasReading AliasFloorWithLimiterIdle(EffectProcessor& effect, double amplitude) {
    constexpr double fs = 48000.0;
    constexpr double lowestLevelDb = -24.0;
    constexpr double knee = 0.92;
    effect.SetParam("level", lowestLevelDb);
    effect.Prepare(fs, 128);
    const std::vector<float> y = RenderStereo(effect, SineBlock(5000.0, fs, 24000 + 4800, amplitude), 128);
    float peak = 0.0f;
    for (auto it = y.end() - 4800; it != y.end(); ++it) peak = std::max(peak, std::fabs(*it));
    AliasReading reading;
    if (peak > 0.0f) {
        const double headroomDb = 20.0 * std::log10(knee / static_cast<double>(peak));
        reading.levelDb = std::min(0.0, std::floor(lowestLevelDb + headroomDb));
    }
    reading.floorDb = AliasFloorBelow4kHzDb(effect, reading.levelDb, amplitude);
    return reading;
}

void ExpectAliasFloorsBelow60Db(EffectProcessor& pedal, const std::string& name) {
    const AliasReading full = AliasFloorWithLimiterIdle(pedal);
    const AliasReading nominal = AliasFloorWithLimiterIdle(pedal, 0.125);
    std::cout << "[aliasing] " << name << ": " << full.floorDb << " dB (full scale, level " << full.levelDb
              << " dB), " << nominal.floorDb << " dB (-18 dBFS, level " << nominal.levelDb << " dB)\n";
    EXPECT_LT(full.floorDb, -60.0) << name;
    EXPECT_LT(nominal.floorDb, -60.0) << name;
}

}  // namespace raredazo::test
