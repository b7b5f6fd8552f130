#pragma once

// The neural model interface the neural amp effects run: `nam::DSP` and
// `nam::SlimmableModel` from the model engine. Until that engine is part of
// the build, a stand-in with the same members is declared here, so the
// effects build and are tested against fakes. When the engine arrives this
// whole header becomes:
//     #include "engine/nam/dsp.h"
//     #define QM_HAVE_NAM_ENGINE 1
// (an explicit switch: a file that merely appears is not noticed by every
// build cache).

#define QM_HAVE_NAM_ENGINE 0

#include <algorithm>
#include <vector>

#include "engine/foundation/Realtime.h"

namespace nam {

class DSP {
public:
    DSP(int input_channels, int output_channels, double expected_sample_rate)
        : mExpectedSampleRate(expected_sample_rate), mInputChannels(input_channels), mOutputChannels(output_channels) {}
    virtual ~DSP() = default;

    virtual void prewarm() {
        const int samples = PrewarmSamples();
        if (samples <= 0) return;
        const int block = std::max(mMaxBufferSize, 1);
        std::vector<double> in(static_cast<std::size_t>(block), 0.0), out(static_cast<std::size_t>(block), 0.0);
        double* ip[1] = {in.data()};
        double* op[1] = {out.data()};
        for (int done = 0; done < samples; done += block) process(ip, op, std::min(block, samples - done));
    }
    virtual void process(double** input, double** output, int num_frames) QM_NONBLOCKING {
        std::copy(input[0], input[0] + num_frames, output[0]);
    }
    virtual void Reset(double sample_rate, int max_buffer_size) {
        mHasExternalSampleRate = true;
        mExternalSampleRate = sample_rate;
        mMaxBufferSize = max_buffer_size;
        prewarm();
    }
    virtual void SetTimeScale(int) {}
    virtual int PrewarmSamples() { return 0; }

    double GetInputLevel() { return mInputLevel; }
    double GetOutputLevel() { return mOutputLevel; }
    bool HasInputLevel() { return mHasInputLevel; }
    bool HasOutputLevel() { return mHasOutputLevel; }
    void SetInputLevel(double level) { mHasInputLevel = true, mInputLevel = static_cast<float>(level); }
    void SetOutputLevel(double level) { mHasOutputLevel = true, mOutputLevel = static_cast<float>(level); }
    double GetExpectedSampleRate() const { return mExpectedSampleRate; }
    int GetMaxBufferSize() const { return mMaxBufferSize; }

protected:
    double mExpectedSampleRate;
    bool mHasExternalSampleRate = false;
    double mExternalSampleRate = -1.0;
    int mMaxBufferSize = 0;
    int mInputChannels;
    int mOutputChannels;
    bool mHasInputLevel = false;
    float mInputLevel = 0.0f;
    bool mHasOutputLevel = false;
    float mOutputLevel = 0.0f;
};

class SlimmableModel {
public:
    virtual ~SlimmableModel() = default;
    virtual void SetSlimmableSize(double size) = 0;
};

}  // namespace nam
