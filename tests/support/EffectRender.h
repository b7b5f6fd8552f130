#pragma once

// Drives an effect over whole signals in blocks, for DSP tests that measure
// what an effect does to a signal made in code. Header-only.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"

namespace raredazo::test {

struct StereoSignal {
    std::vector<float> left;
    std::vector<float> right;
};

// Runs the effect over both channels in blocks of `block` samples. A null
// right input (monoInput) drives the effect with in[1] == nullptr.
inline StereoSignal RenderStereo(EffectProcessor& effect, const std::vector<float>& left,
                                 const std::vector<float>& right, int block = 128, bool monoInput = false) {
    StereoSignal out{std::vector<float>(left.size()), std::vector<float>(left.size())};
    for (std::size_t start = 0; start < left.size(); start += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), left.size() - start));
        float* in[2] = {const_cast<float*>(left.data() + start),
                        monoInput ? nullptr : const_cast<float*>(right.data() + start)};
        float* o[2] = {out.left.data() + start, out.right.data() + start};
        effect.Process(in, o, n);
    }
    return out;
}

// Runs the effect with only one channel connected: the other channel's input
// and output pointers are null. Returns that channel's output.
inline std::vector<float> RenderOneChannel(EffectProcessor& effect, const std::vector<float>& signal, int channel,
                                           int block = 128) {
    std::vector<float> out(signal.size());
    for (std::size_t start = 0; start < signal.size(); start += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), signal.size() - start));
        float* in[2] = {nullptr, nullptr};
        float* o[2] = {nullptr, nullptr};
        in[channel] = const_cast<float*>(signal.data() + start);
        o[channel] = out.data() + start;
        effect.Process(in, o, n);
    }
    return out;
}

// Drives an effect one block at a time over a stereo signal, for tests that
// change something between blocks.
class StereoBlocks {
public:
    StereoBlocks(EffectProcessor& effect, std::vector<float> left, std::vector<float> right, int block = 128)
        : effect_(effect),
          in_{std::move(left), std::move(right)},
          out_{std::vector<float>(in_.left.size()), std::vector<float>(in_.left.size())},
          block_(block) {}

    // Processes block b; true when its two output channels are equal sample for sample.
    bool Process(int b) {
        const std::size_t at = static_cast<std::size_t>(b) * static_cast<std::size_t>(block_);
        float* in[2] = {in_.left.data() + at, in_.right.data() + at};
        float* out[2] = {out_.left.data() + at, out_.right.data() + at};
        effect_.Process(in, out, block_);
        return std::equal(out[0], out[0] + block_, out[1]);
    }

private:
    EffectProcessor& effect_;
    StereoSignal in_;
    StereoSignal out_;
    int block_;
};

inline StereoSignal RenderMonoSource(EffectProcessor& effect, const std::vector<float>& signal, int block = 128) {
    return RenderStereo(effect, signal, signal, block, true);
}

inline std::vector<float> Impulse(std::size_t frames, std::size_t at = 0, float value = 1.0f) {
    std::vector<float> v(frames, 0.0f);
    if (at < frames) v[at] = value;
    return v;
}

// Amplitude of the component of `frequency` Hz in x[begin, end), by correlation
// with a sine and a cosine (exact for whole numbers of cycles).
inline double ToneAmplitude(const std::vector<float>& x, double frequency, double sampleRate, std::size_t begin,
                            std::size_t end) {
    double s = 0.0;
    double c = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        const double ph = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate;
        s += x[i] * std::sin(ph);
        c += x[i] * std::cos(ph);
    }
    const double count = static_cast<double>(end - begin);
    return 2.0 * std::sqrt(s * s + c * c) / count;
}

// The largest change from one sample to the next in x[begin, end), begin >= 1:
// a cut that clicks shows as a step far above a signal's own.
inline double LargestStep(const std::vector<float>& x, std::size_t begin, std::size_t end) {
    double step = 0.0;
    for (std::size_t i = begin; i < end; ++i) step = std::max(step, std::fabs(double{x[i]} - x[i - 1]));
    return step;
}

// One channel of a ringing tail that an effect cut where `before` ends and
// `after` begins: the largest step of the tail over the `window` frames before
// the cut, the largest step over the `fade` frames from it, and the largest
// magnitude left after those.
struct TailCut {
    double tailStep = 0.0;
    double stepAtCut = 0.0;
    float leftAfterFade = 0.0f;
};

inline TailCut MeasureTailCut(const std::vector<float>& before, const std::vector<float>& after, std::size_t fade,
                              std::size_t window = 4800) {
    std::vector<float> y = before;
    y.insert(y.end(), after.begin(), after.end());
    const std::size_t cut = before.size();
    TailCut measured;
    measured.tailStep = LargestStep(y, cut - std::min(window, cut - 1), cut);
    measured.stepAtCut = LargestStep(y, cut, std::min(cut + fade, y.size()));
    for (std::size_t i = cut + fade; i < y.size(); ++i)
        measured.leftAfterFade = std::max(measured.leftAfterFade, std::fabs(y[i]));
    return measured;
}

inline double Rms(const std::vector<float>& x, std::size_t begin, std::size_t end) {
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(end - begin));
}

}  // namespace raredazo::test
