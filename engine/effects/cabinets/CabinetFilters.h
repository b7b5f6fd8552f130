#pragma once

// Small stateful parts of the impulse-response cabinet: the speaker drive before the convolvers and the fractional
// delay that lines slot B up against slot A.

#include <cstdint>
#include <vector>

namespace raredazo {

// Speaker-like saturation of the low band and a slow 2:1 compression above
// about -18 dB, scaled by the drive amount; an exact bypass at drive 0.
class SpeakerDrive {
public:
    void Prepare(double sampleRate);
    // Moves the corner of the driven low band (coefficient only).
    void SetCutoff(double hz);
    // States to zero, the drive jumps to its target.
    void ResetState();
    double Process(double x, int channel);
    // One frame of the 20 ms glide of the drive toward its target.
    void Glide();
    bool Active() const { return targetDrive > 0.0 || currentDrive > 1e-6; }

    double sampleRate = 48000.0;
    double cutoffHz = 180.0;
    double lowpassCoeff = 0.0;
    double attackCoeff = 0.0;
    double releaseCoeff = 0.0;
    double smoothingCoeff = 0.0;
    double targetDrive = 0.0;
    double currentDrive = 0.0;
    double driveGain = 1.0;
    double lowpass[2] = {0.0, 0.0};
    double envelope[2] = {0.0, 0.0};
};

// Delays slot B (positive offsets) or slot A (negative ones) by a smoothed,
// fractional number of samples read from rings of the recent input.
class IrSlotAlignment {
public:
    void Prepare(double sampleRate, int maxBlock);
    // Rings to zero, write position 0, the delay jumps to its target.
    void ResetState();
    // The ring value `delay` samples before ring index `index`.
    float Read(int channel, std::uint64_t index, double delay) const;
    double TargetDelaySamples() const { return targetOffsetMs * sampleRate * 0.001; }

    double sampleRate = 48000.0;
    int maxBlock = 1;
    double smoothingCoeff = 0.9989588756797245;
    double targetOffsetMs = 0.0;
    bool active = false;
    double currentDelay = 0.0;
    bool used = false;
    std::vector<float> ringLeft;
    std::vector<float> ringRight;
    std::uint64_t mask = 0;
    std::uint64_t writePosition = 0;
    std::vector<float> alignedALeft, alignedARight, alignedBLeft, alignedBRight;
};

}  // namespace raredazo
