#include "tools/demo-clips/PluckedString.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "engine/effects/framework/FractionalDelayLine.h"
#include "engine/effects/framework/OnePole.h"

namespace quillmoor::demo_clips {
namespace {

// The loop filter is the three-tap average [a, 1 - 2a, a]: one sample of
// delay at every frequency (so it never detunes the string), unity at DC and
// darker as the side tap a grows, up to a = 0.25 (zero at half the rate).
constexpr double kBrightestTap = 0.02;
constexpr double kDarkestTap = 0.25;
// A damped string's fundamental falls by 60 dB in this time...
constexpr double kDampedRingSeconds = 0.06;
// ...and the damping takes hold over about this time, so a damped note ends without a click.
constexpr double kDampingSeconds = 0.005;
// The pickup's place on the string, as a fraction of its length from the bridge.
constexpr double kPickupPosition = 0.13;

double Noise(std::uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
}

// The loop filter's gain at `hz`: (1 - 2a) + 2a cos w.
double LoopFilterGain(double tap, double hz) {
    return 1.0 - 2.0 * tap + 2.0 * tap * std::cos(2.0 * std::numbers::pi * hz / kSampleRate);
}

// The gain per pass round the loop that lets the fundamental fall by 60 dB in
// `ringSeconds`: 10^(-3 / (f T60)) in all, of which the loop filter takes its share.
double PassGain(double hz, double ringSeconds, double tap) {
    const double perPass = std::pow(10.0, -3.0 / (hz * ringSeconds));
    return std::min(0.99999, perPass / LoopFilterGain(tap, hz));
}

}  // namespace

double PitchAt(const Pluck& pluck, double seconds) {
    double semitones = 0.0;
    if (pluck.glideSemitones != 0.0 && seconds > pluck.glideStart) {
        const double span = pluck.glideEnd - pluck.glideStart;
        const double x = span > 0.0 ? std::min(1.0, (seconds - pluck.glideStart) / span) : 1.0;
        // A finger pushing a string speeds up and settles: a smooth step.
        semitones += pluck.glideSemitones * x * x * (3.0 - 2.0 * x);
    }
    if (pluck.vibratoCents > 0.0 && seconds > pluck.vibratoStart) {
        const double since = seconds - pluck.vibratoStart;
        const double fadeIn = std::min(1.0, since / 0.3);
        // A guitarist's vibrato pushes the string: the pitch only rises from the note.
        const double sway = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * pluck.vibratoHz * since);
        semitones += fadeIn * pluck.vibratoCents / 100.0 * sway;
    }
    return pluck.frequency * std::exp2(semitones / 12.0);
}

std::vector<double> RenderPluck(const Pluck& pluck, std::uint32_t seed) {
    const double rate = kSampleRate;
    const auto held = static_cast<std::size_t>(std::lround(std::max(0.0, pluck.length) * rate));
    const std::size_t total = held + static_cast<std::size_t>(std::lround(kDampedTailSeconds * rate));
    const double period = rate / pluck.frequency;

    // The line holds the longest period the note reaches (a glide may go down).
    const double lowest = pluck.frequency * std::exp2(std::min(0.0, pluck.glideSemitones) / 12.0);
    raredazo::delay_line::FractionalDelayLine line;
    line.Prepare(static_cast<std::size_t>(std::ceil(rate / lowest)) + 8);

    // The excitation: one period of noise as the string's shape when the pick
    // lets go. Striking at a fraction b of the string silences the harmonics
    // with a node there, which the comb w[i] - w[i - bP] does (round the
    // period). A soft pluck is darker, so a low-pass opens with the velocity;
    // a dark one (a palm on the strings, the pick's flat) is darker still.
    const auto burst = static_cast<std::size_t>(std::max(2.0, std::round(period)));
    std::vector<double> noise(burst);
    for (double& v : noise) v = Noise(seed);
    const auto pick = static_cast<std::size_t>(
        std::clamp(std::round(pluck.pickPosition * period), 1.0, static_cast<double>(burst - 1)));
    const double velocity = std::clamp(pluck.velocity, 0.0, 1.0);
    raredazo::OnePole<double> softness;
    const double brightness = std::clamp(pluck.brightness, 0.0, 1.0);
    softness.Prepare((800.0 + 9000.0 * velocity * velocity) * (0.3 + 0.7 * brightness), rate);
    std::vector<double> excitation(burst);
    // Twice round the period, keeping the second, so the low-pass starts settled.
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < burst; ++i)
            excitation[i] = velocity * softness.LowPass(noise[i] - noise[(i + burst - pick) % burst]);

    const double ringTap = kDarkestTap + (kBrightestTap - kDarkestTap) * brightness;
    const double ringGain = PassGain(pluck.frequency, std::max(0.05, pluck.ringSeconds), ringTap);
    const double dampedGain = PassGain(pluck.frequency, kDampedRingSeconds, kDarkestTap);
    raredazo::OnePole<double> damping;  // 0 while the note rings, 1 once damped
    damping.Prepare(1.0 / (2.0 * std::numbers::pi * kDampingSeconds), rate);

    const auto pickup = static_cast<std::size_t>(std::max(1.0, std::round(kPickupPosition * period)));
    std::vector<double> string(total);
    std::vector<double> out(total);
    double read1 = 0.0, read2 = 0.0;
    for (std::size_t n = 0; n < total; ++n) {
        const double damped = damping.LowPass(n < held ? 0.0 : 1.0);
        const double tap = ringTap + (kDarkestTap - ringTap) * damped;
        const double gain = ringGain + (dampedGain - ringGain) * damped;
        // The line and the filter's one sample make one period of the pitch now.
        const double read = line.ReadHermite(rate / PitchAt(pluck, static_cast<double>(n) / rate) - 1.0);
        const double filtered = tap * read + (1.0 - 2.0 * tap) * read1 + tap * read2;
        read2 = read1;
        read1 = read;
        const double y = (n < burst ? excitation[n] : 0.0) + gain * filtered;
        line.Write(static_cast<float>(y));
        string[n] = y;
        // The pickup hears the difference across its place on the string.
        out[n] = y - (n >= pickup ? string[n - pickup] : 0.0);
    }
    return out;
}

}  // namespace quillmoor::demo_clips
