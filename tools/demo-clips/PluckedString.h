#pragma once

// One guitar string, plucked: the extended Karplus-Strong model. A burst of
// noise, struck at the pick's place on the string, circulates through a
// delay line one period long and a gentle low-pass that loses the overtones
// faster than the fundamental; the pickup hears the string at its own place.
// No body: this is the guitar's direct signal, as a DI box takes it.

#include <cstdint>
#include <vector>

namespace quillmoor::demo_clips {

constexpr double kSampleRate = 48000.0;

// One note on one string.
struct Pluck {
    double start = 0.0;          // seconds from the clip's start
    double length = 1.0;         // seconds until the string is damped (the finger lifts, the palm, the next pluck)
    double frequency = 110.0;    // Hz as plucked
    double velocity = 0.8;       // 0 .. 1: how hard; harder is louder and brighter
    double pickPosition = 0.18;  // where the pick strikes, as a fraction of the string from the bridge
    double ringSeconds = 4.0;    // time the fundamental takes to fall by 60 dB while the note rings
    double brightness = 0.7;     // 0 .. 1: how long the overtones ring beside the fundamental
    // A bend or a slide: the pitch glides by glideSemitones from glideStart to
    // glideEnd (seconds after the start) and stays there.
    double glideSemitones = 0.0;
    double glideStart = 0.0;
    double glideEnd = 0.0;
    // Vibrato from vibratoStart (seconds after the start), fading in over 0.3 s.
    double vibratoCents = 0.0;
    double vibratoHz = 5.5;
    double vibratoStart = 0.0;
};

// How long a damped string takes to fall silent, in seconds; the rendered
// note ends that long after its length.
constexpr double kDampedTailSeconds = 0.25;

// The pickup's signal of one pluck at kSampleRate, from the pluck to the end
// of its damped tail. `seed` chooses the noise, so a score renders the same
// samples on every run.
std::vector<double> RenderPluck(const Pluck& pluck, std::uint32_t seed);

// The pitch of a pluck at `seconds` after its start, in Hz.
double PitchAt(const Pluck& pluck, double seconds);

}  // namespace quillmoor::demo_clips
