#pragma once

// The model base class and the pieces every architecture shares: the bounded
// weight cursor, the parsed-configuration interface, the input history of
// receptive-field models, the Linear model, the pointwise convolution and
// FiLM conditioning.

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/Realtime.h"

namespace nam {

// Integer reads from model files. They follow the JSON library's conversions
// (a floating-point number truncates toward zero, a boolean reads as 0 or 1,
// other kinds fail with the library's type error) but refuse values outside
// the 32-bit range instead of converting them with undefined results.
namespace detail {
int ReadInt(const nlohmann::json& value);
// obj[key] as an integer; an absent key fails with the library's key error.
int ReadIntKey(const nlohmann::json& obj, const char* key);
// obj[key] as an integer, or fallback when the key is absent.
int ReadIntOr(const nlohmann::json& obj, const char* key, int fallback);
std::vector<int> ReadIntArray(const nlohmann::json& value);
}  // namespace detail

// Reads a model's flat weight list front to back. Reading past the end throws
// the weight-mismatch error instead of touching memory beyond the list.
class WeightCursor {
public:
    explicit WeightCursor(const std::vector<float>& weights)
        : begin_(weights.data()), pos_(weights.data()), end_(weights.data() + weights.size()) {}

    float next() {
        if (pos_ == end_) {
            Exhausted();
        }
        return *pos_++;
    }

    // The next count values; throws when fewer remain.
    const float* take(std::int64_t count) {
        if (count < 0 || count > end_ - pos_) {
            Exhausted();
        }
        const float* start = pos_;
        pos_ += count;
        return start;
    }

    std::int64_t consumed() const { return pos_ - begin_; }
    std::int64_t remaining() const { return end_ - pos_; }
    std::int64_t size() const { return end_ - begin_; }

private:
    [[noreturn]] void Exhausted() const;

    const float* begin_;
    const float* pos_;
    const float* end_;
};

class DSP {
public:
    DSP(int input_channels, int output_channels, double expected_sample_rate);
    virtual ~DSP() = default;

    virtual void prewarm();
    virtual void process(double** input, double** output, int num_frames) QM_NONBLOCKING;
    virtual bool SupportsStridedProcess() const { return false; }
    virtual void process_strided(const double* input, int input_stride, double* output, int output_stride,
                                 int num_frames) QM_NONBLOCKING;
    virtual void Reset(double sample_rate, int max_buffer_size);
    virtual void SetTimeScale(int time_scale);
    virtual std::unique_ptr<DSP> CloneForPhase() const;
    virtual int PrewarmSamples() { return 0; }
    virtual void SetMaxBufferSize(int max_buffer_size);
    // Makes this model's signal state (its input histories) that of other, an
    // instance of the same model with the same weights and sizes, so that the
    // two go on as one; false when this architecture cannot or other is not
    // such an instance. Allocates nothing.
    virtual bool CopyStateFrom(const DSP& other) noexcept {
        (void)other;
        return false;
    }

    double GetLoudness() const;
    void SetLoudness(double loudness);
    bool HasLoudness() const { return mHasLoudness; }
    double GetInputLevel() { return mInputLevel; }
    double GetOutputLevel() { return mOutputLevel; }
    bool HasInputLevel() { return mHasInputLevel; }
    bool HasOutputLevel() { return mHasOutputLevel; }
    void SetInputLevel(double level);
    void SetOutputLevel(double level);
    double GetExpectedSampleRate() const { return mExpectedSampleRate; }
    int NumInputChannels() const { return mInputChannels; }
    int NumOutputChannels() const { return mOutputChannels; }
    int GetMaxBufferSize() const { return mMaxBufferSize; }

protected:
    bool mHasLoudness = false;
    double mLoudness = 0.0;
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

private:
    // The warm-up's silent input and its output, kept so that a Reset at the
    // same buffer size allocates nothing.
    std::vector<std::vector<double>> mPrewarmInputs;
    std::vector<std::vector<double>> mPrewarmOutputs;
    std::vector<double*> mPrewarmInputPointers;
    std::vector<double*> mPrewarmOutputPointers;
};

// Second interface of models whose size can be reduced while they run.
class SlimmableModel {
public:
    virtual ~SlimmableModel() = default;
    virtual void SetSlimmableSize(double size) = 0;
};

// An architecture's parsed "config", which builds the model from the weights.
class ModelConfig {
public:
    virtual ~ModelConfig() = default;
    virtual std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) = 0;
};

// A model whose output depends on the last receptive-field input frames, kept
// per input channel.
class Buffer : public DSP {
public:
    Buffer(int input_channels, int output_channels, int receptive_field, double expected_sample_rate);
    void SetMaxBufferSize(int max_buffer_size) override;

protected:
    static constexpr int kInputBufferSafetyFactor = 32;

    virtual void _update_buffers_(double** input, int num_frames);
    virtual void _rewind_buffers_();
    // Makes room for a block of num_frames, keeping the history.
    void _grow_input_buffers_(int num_frames);
    void _set_receptive_field(int receptive_field);
    void _set_receptive_field(int receptive_field, int input_buffer_size);
    void _advance_input_buffer_(int num_frames) { mInputBufferOffset += num_frames; }
    void _reset_input_buffer() { mInputBufferOffset = mReceptiveField; }

    int mReceptiveField = 0;
    std::int64_t mInputBufferOffset = 0;
    std::vector<std::vector<float>> mInputBuffers;
    std::vector<std::vector<float>> mOutputBuffers;
};

// A finite impulse response filter: the same taps and bias on every channel.
class Linear : public Buffer {
public:
    Linear(int input_channels, int output_channels, int receptive_field, bool bias, const std::vector<float>& weights,
           double expected_sample_rate);
    void process(double** input, double** output, int num_frames) QM_NONBLOCKING override;

protected:
    Eigen::VectorXf mWeight;
    float mBias = 0.0f;
};

namespace linear {

class LinearConfig : public ModelConfig {
public:
    int receptive_field = 0;
    bool bias = false;
    int in_channels = 1;
    int out_channels = 1;

    std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) override;
};

LinearConfig parse_config_json(const nlohmann::json& config);
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sampleRate);

}  // namespace linear

// Pointwise (kernel size 1) convolution, optionally grouped; the fully grouped
// case with as many groups as channels keeps one weight per channel.
class Conv1x1 {
public:
    Conv1x1(int in_channels, int out_channels, bool bias, int groups = 1);

    void set_weights_(WeightCursor& weights);
    std::int64_t get_in_channels() const { return mDepthwise ? mDepthwiseChannels : mWeight.cols(); }
    std::int64_t get_out_channels() const { return mDepthwise ? mDepthwiseChannels : mWeight.rows(); }
    std::int64_t get_num_weights() const;
    void SetMaxBufferSize(int max_buffer_size);
    void process_(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, int num_frames);
    Eigen::MatrixXf process(const Eigen::MatrixXf& input, int num_frames) const;
    // Adds the result (with its bias) to the first num_frames columns of target,
    // which has get_out_channels() rows; the output field is not touched.
    void accumulate_into_(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, int num_frames,
                          Eigen::MatrixXf& target) const;
    // target = base + the result (with its bias) for the first num_frames
    // columns; base and target have get_out_channels() rows.
    void add_to_(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, int num_frames,
                 const Eigen::MatrixXf& base, Eigen::MatrixXf& target) const;
    const Eigen::MatrixXf& GetOutput() const { return mOutput; }
    Eigen::MatrixXf& GetOutput() { return mOutput; }
    // The weights as a full out x in matrix (the depthwise form on its diagonal).
    Eigen::MatrixXf DenseWeight() const {
        return mDepthwise ? Eigen::MatrixXf(mDepthwiseWeight.asDiagonal()) : mWeight;
    }
    // Empty without bias.
    const Eigen::VectorXf& GetBias() const { return mBias; }

private:
    void compute(const float* input, std::int64_t ldx, float* output, std::int64_t ldy, int num_frames,
                 const float* init = nullptr) const;

    Eigen::MatrixXf mWeight;
    Eigen::VectorXf mDepthwiseWeight;
    bool mDepthwise = false;
    int mDepthwiseChannels = 0;
    Eigen::VectorXf mBias;
    int mNumGroups = 1;
    Eigen::MatrixXf mOutput;
    bool mDoBias = false;
};

// Feature-wise linear modulation: x * scale(c) (+ shift(c)), with scale and
// shift from one pointwise convolution of the condition c.
class FiLM {
public:
    FiLM(int condition_dim, int input_dim, bool shift, int groups = 1);

    void SetMaxBufferSize(int max_buffer_size);
    void set_weights_(WeightCursor& weights);
    void Process(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input,
                 const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& condition, int num_frames);
    void Process_(Eigen::Ref<Eigen::MatrixXf, 0, Eigen::OuterStride<>> input,
                  const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& condition, int num_frames);
    const Eigen::MatrixXf& GetOutput() const { return mOutput; }

private:
    Conv1x1 mScaleShift;
    Eigen::MatrixXf mOutput;
    bool mShift;
    int mInputDim;
};

}  // namespace nam
