/*
 * Turns a pedal's control values and one row of voicing constants into the coefficients that the
 * kernel reads for each sample. The model picks the row, drive moves gain, low-pass corner and
 * clean blend between the row's end points, and the remaining controls set bass, clipping and
 * tone. The pedal template is also instantiated here, for units that see only its extern
 * declaration.
 */
#include "engine/effects/amps/OverdriveEffect.h"

#include "engine/effects/amps/DrivePedalRender.h"
#include "engine/effects/amps/OverdriveKernel.h"

#include <algorithm>
#include <cmath>

namespace raredazo {

namespace overdrive {

using drive::ClipCurve;
using drive::OnePoleCoefficient;

// Rows are positional: their order is the model parameter's numbering, and their values follow the
// field order of Voicing.
const std::array<Voicing, 7> kVoicings = {{
    // TS-808
    {20.7, 41.4, 1.0,  720, 61000, 5660, 1, 1,   1, 0, 0,
     0,    0.55, 0.55, 1,   1,     0.73, 0, 723, 0, 0, {-2.4, -2.7, -2.9, -3.1, -3.2, -3.3, -3.4, -3.5, -3.5}},
    // Centaur
    {-18,  25,   0.3,  320, 4000, 2800, 1, 0.33, 2.8, 4.2,  3.6,
     1600, 0.32, 0.32, 0,   0,    0.63, 1, 1100, 10,  -2.5, {0.7, -4, -5, -5.4, -5.7, -5.8, -5.8, -5.7, -5.6}},
    // Bluesbreaker
    {6,    34,  1,   46, 20000, 11900, 1, 1,   1,   0, 0,
     1750, 0.6, 0.6, 1,  1,     0.55,  2, 630, 5.7, 0, {-4, -4.6, -5.2, -5.7, -6.1, -6.4, -6.6, -6.7, -6.8}},
    // Timmy
    {0, 34,  1,   90, 20000, 8000, 0, 0,   1,  0, 0,
     0, 0.6, 0.6, 1,  1,     0.66, 3, 700, 30, 0, {4, 1.4, -0.8, -2.4, -3.5, -4.4, -5, -5.3, -5.6}},
    // Fulldrive
    {20, 46,  1,   350, 30000, 6000, 1, 1,   1,  0, 0,
     0,  0.6, 0.6, 1,   1,     0.77, 3, 900, 14, 0, {-7, -7.3, -7.5, -7.7, -7.8, -7.9, -8, -8, -8}},
    // LPB-1
    {0, 24, 1, 25, 60000, 60000, 0, 0, 1, 0, 0, 0, 4, 3.2, 1, 1, 0.46, 2, 1000, 6, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    // Rangemaster
    {-30, 26,  0.35, 1800, 14000, 9000, 1, 1,    1, 0, 0,
     0,   1.6, 0.9,  0,    0,     0.3,  2, 1000, 6, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
}};

// Writes every field of c, so nothing survives a model change. Filters run by Input and Output
// take sampleRate, those inside Circuit oversampledRate; swapping them would shift the corners.
void Traits::Design(Coefficients& c, const std::array<double, 7>& p, double sampleRate, double oversampledRate) {
    const int model = std::clamp(static_cast<int>(p[RowOf(kParams, "model")]), 0, 6);
    const Voicing& V = kVoicings[static_cast<std::size_t>(model)];
    const double driveAmount = p[RowOf(kParams, "drive")];
    const double tone = p[RowOf(kParams, "tone")];
    const double bass = std::clamp(p[RowOf(kParams, "bass")], 0.0, 1.0);

    c.inputHighPass = OnePoleCoefficient(20.0, sampleRate);
    // Two octaves either way: at 720 Hz, bass 0 gives 2880 Hz and bass 1 gives 180 Hz.
    c.bassHighPass = OnePoleCoefficient(std::pow(2.0, (bass - 0.5) * -4.0) * V.bassCornerHz, oversampledRate);
    // A taper below 1 brings gain in early: from -18 to 25 dB with 0.3, half drive gives about
    // 16.9 dB, not 3.5.
    const double gainDb = V.gainMinDb + (V.gainMaxDb - V.gainMinDb) * std::pow(driveAmount, V.driveTaper);
    c.driveGain = std::pow(10.0, gainDb / 20.0);
    // Geometric sweep: 61000 to 5660 Hz passes about 18.6 kHz at half drive.
    c.gainLowPass = OnePoleCoefficient(
        V.lowPassMinDriveHz * std::pow(V.lowPassMaxDriveHz / V.lowPassMinDriveHz, driveAmount), oversampledRate);

    c.feedbackClipEnabled = V.feedbackClipPositive > 0.0;
    c.feedbackClip = drive::ClipShape{V.feedbackClipPositive, ClipCurve::Hard, V.feedbackClipNegative, ClipCurve::Hard};
    c.correctionLowPass = OnePoleCoefficient(300.0, oversampledRate);

    c.postLowPassEnabled = V.postLowPassHz > 0.0;
    c.postLowPass = OnePoleCoefficient(c.postLowPassEnabled ? V.postLowPassHz : oversampledRate, oversampledRate);

    c.cleanBlend = V.cleanBlendMinDrive + (V.cleanBlendMaxDrive - V.cleanBlendMinDrive) * driveAmount;
    c.clippedScale = V.clippedScale;

    const drive::ClipShape stock{V.clipPositive, drive::ClipCurveFromCode(V.clipCurvePositive), V.clipNegative,
                                 drive::ClipCurveFromCode(V.clipCurveNegative)};
    const drive::ResolvedClip resolved =
        drive::ResolveClipChoice(static_cast<int>(p[RowOf(kParams, "clipping")]), stock);
    c.clip = resolved.shape;

    double toneHz = V.toneHz;
    c.toneLowGain = 1.0;
    // Output weighs the low-passed part and the remainder separately. Mode 1 shelves the highs,
    // mode 2 tilts both parts oppositely, and the default drops the remainder and sweeps the
    // corner, such as 700 to 21000 Hz for a range of 30.
    switch (V.toneMode) {
        case 0:
            c.toneHighGain = 1.2 * tone * tone + 0.03;
            break;
        case 1:
            c.toneHighGain = std::pow(10.0, ((tone - 0.5) * 2.0 * V.toneRange + V.toneOffsetDb) / 20.0);
            break;
        case 2: {
            const double x = (0.5 - tone) * V.toneRange / 20.0;
            c.toneLowGain = std::pow(10.0, x);
            c.toneHighGain = std::pow(10.0, -x);
            break;
        }
        default:
            toneHz = V.toneHz * std::pow(V.toneRange, tone);
            c.toneHighGain = 0.0;
            break;
    }
    c.toneLowPass = OnePoleCoefficient(toneHz, sampleRate);

    c.dcBlock = OnePoleCoefficient(8.0, sampleRate);

    const double d = 8.0 * std::clamp(driveAmount, 0.0, 1.0);
    // The cap keeps i + 1 inside the nine entries: drive 1 gives d = 8, i = 7 and fraction 1,
    // hence the last entry.
    const int i = std::min(static_cast<int>(std::floor(d)), 7);
    const double m = V.makeupDb[i] + (V.makeupDb[i + 1] - V.makeupDb[i]) * (d - i);
    c.makeupGain = std::pow(resolved.windowRatio, V.makeupExponent) * std::pow(10.0, m / 20.0);
}

}  // namespace overdrive

template class drive::DrivePedal<overdrive::Traits>;

OverdriveEffect::~OverdriveEffect() = default;

}  // namespace raredazo
