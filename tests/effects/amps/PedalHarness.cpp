#include "tests/effects/amps/PedalHarness.h"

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

}  // namespace raredazo::test
