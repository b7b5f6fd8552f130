/*
 * Measures how much aliasing a pedal leaves below 4 kHz when driven by a 5 kHz sine, whose own
 * harmonics all lie above that band. A first render finds a level that keeps the output peak under
 * the limiter's knee, and a second render at that level gives the worst component. Both passes set
 * the effect's level and call Prepare, so the effect is left altered.
 */
#include "tests/effects/amps/PedalHarness.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <gtest/gtest.h>

#include "tests/effects/amps/SpectrumProbe.h"

namespace raredazo::test {

namespace {

// Half a second to settle, then a tenth of a second (10 Hz bins) to measure.
std::vector<float> RenderSine(EffectProcessor& effect, double fs, double amplitude, std::size_t& window) {
    window = static_cast<std::size_t>(fs / 10.0);
    effect.Prepare(fs, 128);
    const std::size_t settle = static_cast<std::size_t>(fs / 2.0);
    return RenderStereo(effect, SineBlock(5000.0, fs, settle + window, amplitude), 128);
}

}  // namespace

double AliasFloorBelow4kHzDb(EffectProcessor& effect, double levelDb, double amplitude, double fs) {
    effect.SetParam("level", levelDb);
    std::size_t n = 0;
    const std::vector<float> y = RenderSine(effect, fs, amplitude, n);
    const std::vector<float> window(y.end() - static_cast<std::ptrdiff_t>(n), y.end());
    return WorstComponentBelowDb(window, fs, 5000.0, 4000.0);
}

AliasReading AliasFloorWithLimiterIdle(EffectProcessor& effect, double amplitude, double fs) {
    constexpr double lowestLevelDb = -24.0;
    constexpr double knee = 0.92;
    effect.SetParam("level", lowestLevelDb);
    std::size_t n = 0;
    const std::vector<float> y = RenderSine(effect, fs, amplitude, n);
    float peak = 0.0f;
    for (auto it = y.end() - static_cast<std::ptrdiff_t>(n); it != y.end(); ++it) peak = std::max(peak, std::fabs(*it));
    AliasReading reading;
    if (peak > 0.0f) {
        const double headroomDb = 20.0 * std::log10(knee / static_cast<double>(peak));
        // Assumes the level scales the output in plain decibels. A peak of 0.1 leaves 20
        // log10(9.2) = 19.3 dB of room, so -24 + 19.3 = -4.7 is rounded down to -5, which keeps
        // the peak under the knee; the result is capped at 0. A silent render leaves the reading's
        // default level.
        reading.levelDb = std::min(0.0, std::floor(lowestLevelDb + headroomDb));
    }
    reading.floorDb = AliasFloorBelow4kHzDb(effect, reading.levelDb, amplitude, fs);
    return reading;
}

void ExpectAliasFloorsBelow60Db(EffectProcessor& pedal, const std::string& name, double fs) {
    const AliasReading full = AliasFloorWithLimiterIdle(pedal, 1.0, fs);
    const AliasReading nominal = AliasFloorWithLimiterIdle(pedal, 0.125, fs);
    std::cout << "[aliasing] " << name << " at " << fs << " Hz: " << full.floorDb << " dB (full scale, level "
              << full.levelDb << " dB), " << nominal.floorDb << " dB (-18 dBFS, level " << nominal.levelDb << " dB)\n";
    EXPECT_LT(full.floorDb, -60.0) << name << " at " << fs << " Hz";
    EXPECT_LT(nominal.floorDb, -60.0) << name << " at " << fs << " Hz";
}

}  // namespace raredazo::test
