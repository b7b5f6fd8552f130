/*
 * Implements the model base class, an input history on top of it, a plain FIR model and two
 * weighted layers, plus range-checked integers from JSON. Reset stores the rate, sets the block
 * size and runs silence through process to settle the model. In a Buffer, _update_buffers_ writes
 * a block at the current offset, the model reads backwards from there, and _advance_input_buffer_
 * has to follow. When the storage runs out, the most recent samples move to the front. The layers
 * read weights in a fixed order and need SetMaxBufferSize before they write to their own output.
 */
#include "engine/nam/dsp.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/nam/get_dsp.h"
#include "engine/nam/kernels.h"
#include "engine/nam/limits.h"

namespace nam {

// ---------------------------------------------------------------- JSON integers

namespace detail {

// Floating-point values are accepted and truncated toward zero, so 16.0 gives 16 and 3.7 gives 3.
// A string passes both tests and fails in the final get with the library's type error.
int ReadInt(const nlohmann::json& value) {
    constexpr auto kMin = std::numeric_limits<int>::min();
    constexpr auto kMax = std::numeric_limits<int>::max();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The limits lie one outside the int range because the cast truncates: 2147483647.5 passes
        // and becomes 2147483647, while 2147483648.0 is refused. Casting a value outside the range
        // would be undefined behaviour. The negated form refuses NaN too, since its comparisons
        // are false.
        if (!(d > static_cast<double>(kMin) - 1.0 && d < static_cast<double>(kMax) + 1.0)) {
            throw std::out_of_range("Number out of the integer range in model file");
        }
        return static_cast<int>(d);
    }
    // The unsigned test must come first, as is_number_integer is true for unsigned values as well.
    // Read as a signed 64-bit number, 18446744073709551615 would turn into -1 and pass the range
    // check.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)) {
            throw std::out_of_range("Number out of the integer range in model file");
        }
    } else if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < kMin || v > kMax) {
            throw std::out_of_range("Number out of the integer range in model file");
        }
    }
    return value.get<int>();
}

int ReadIntKey(const nlohmann::json& obj, const char* key) {
    return ReadInt(obj.at(key));
}

int ReadIntOr(const nlohmann::json& obj, const char* key, int fallback) {
    if (!obj.is_object()) {
        return obj.value(key, fallback);  // the library's type error
    }
    const auto it = obj.find(key);
    // The fallback stands in for an absent key only. A key that is present with null goes through
    // ReadInt and is refused there.
    return it == obj.end() ? fallback : ReadInt(*it);
}

std::vector<int> ReadIntArray(const nlohmann::json& value) {
    if (!value.is_array()) {
        return value.get<std::vector<int>>();  // the library's type error
    }
    std::vector<int> result;
    result.reserve(value.size());
    // Elements are converted one by one because the library's own vector conversion would narrow
    // large numbers without an error.
    for (const auto& element : value) {
        result.push_back(ReadInt(element));
    }
    return result;
}

}  // namespace detail

// ---------------------------------------------------------------- weights

void WeightCursor::Exhausted() const {
    throw std::runtime_error("Weight mismatch: provided " + std::to_string(end_ - begin_) +
                             " weights, but the model expects more.");
}

// ---------------------------------------------------------------- DSP

DSP::DSP(int input_channels, int output_channels, double expected_sample_rate)
    : mExpectedSampleRate(expected_sample_rate), mInputChannels(input_channels), mOutputChannels(output_channels) {
    // Zero and negative counts get their own message and exception here, ahead of the general
    // range checks, which then matter for the upper limit.
    if (input_channels <= 0 || output_channels <= 0) {
        throw std::runtime_error("Channel counts must be positive");
    }
    limits::CheckRange(input_channels, 1, limits::kMaxChannels, "Model input channel count");
    limits::CheckRange(output_channels, 1, limits::kMaxChannels, "Model output channel count");
}

void DSP::prewarm() {
    // Without a prepared size the model gets a default one, since subclasses size their buffers in
    // SetMaxBufferSize and may have nothing to run with before it. This allocates, so prewarming
    // belongs off the audio thread.
    if (mMaxBufferSize == 0) {
        SetMaxBufferSize(4096);
    }
    const int samples = PrewarmSamples();
    if (samples <= 0) {
        return;
    }
    // The lower bound of 1 matters for a negative prepared size, which would otherwise become a
    // huge unsigned length.
    const auto block = static_cast<std::size_t>(std::max(mMaxBufferSize, 1));
    auto size = [block](std::vector<std::vector<double>>& channels, std::vector<double*>& pointers, int count) {
        channels.resize(static_cast<std::size_t>(count));
        pointers.resize(channels.size());
        for (std::size_t c = 0; c < channels.size(); ++c) {
            channels[c].resize(block);
            // The pointers are taken again after the resize, because resizing may move a channel's
            // storage.
            pointers[c] = channels[c].data();
        }
    };
    size(mPrewarmInputs, mPrewarmInputPointers, mInputChannels);
    size(mPrewarmOutputs, mPrewarmOutputPointers, mOutputChannels);
    // Inputs are cleared on each prewarm, as process receives them through mutable pointers and an
    // earlier run may have left values. The outputs are simply discarded.
    for (auto& channel : mPrewarmInputs) std::fill(channel.begin(), channel.end(), 0.0);
    // Whole blocks are run, so the count is rounded up: 5000 samples in blocks of 4096 take two
    // blocks, 8192 frames. The 64-bit counter cannot overflow when the sample count is near the
    // int limit.
    for (std::int64_t done = 0; done < samples; done += static_cast<std::int64_t>(block)) {
        process(mPrewarmInputPointers.data(), mPrewarmOutputPointers.data(), static_cast<int>(block));
    }
}

void DSP::process(double** input, double** output, int num_frames) QM_NONBLOCKING {
    // The default passes audio through. Channels that exist on both sides are copied, and surplus
    // outputs are silenced: with 1 input and 2 outputs, the second output is zero.
    const int shared = std::min(mInputChannels, mOutputChannels);
    for (int c = 0; c < shared; ++c) {
        std::copy(input[c], input[c] + num_frames, output[c]);
    }
    for (int c = shared; c < mOutputChannels; ++c) {
        std::fill(output[c], output[c] + num_frames, 0.0);
    }
}

void DSP::process_strided(const double*, int, double*, int, int) QM_NONBLOCKING {}

void DSP::Reset(double sample_rate, int max_buffer_size) {
    mHasExternalSampleRate = true;
    mExternalSampleRate = sample_rate;
    // The size is set before prewarming so that the silent run uses the caller's block length and
    // the buffers prepared for it.
    SetMaxBufferSize(max_buffer_size);
    prewarm();
}

void DSP::SetTimeScale(int) {}

std::unique_ptr<DSP> DSP::CloneForPhase() const {
    // The base returns an empty pointer, so a caller has to test the result before using it.
    return {};
}

void DSP::SetMaxBufferSize(int max_buffer_size) {
    // The base merely records the size. An override has to call it, as prewarm and the piecewise
    // processing of ConvNet read this member.
    mMaxBufferSize = max_buffer_size;
}

double DSP::GetLoudness() const {
    if (!mHasLoudness) {
        // An unknown loudness is an error and not a default number, which a caller could mistake
        // for a measured one.
        throw std::runtime_error("Asked for loudness of a model that doesn't know how loud it is!");
    }
    return mLoudness;
}

void DSP::SetLoudness(double loudness) {
    mLoudness = loudness;
    mHasLoudness = true;
}

void DSP::SetInputLevel(double level) {
    mInputLevel = static_cast<float>(level);
    mHasInputLevel = true;
}

void DSP::SetOutputLevel(double level) {
    mOutputLevel = static_cast<float>(level);
    mHasOutputLevel = true;
}

// ---------------------------------------------------------------- Buffer

Buffer::Buffer(int input_channels, int output_channels, int receptive_field, double expected_sample_rate)
    : DSP(input_channels, output_channels, expected_sample_rate) {
    _set_receptive_field(receptive_field);
}

void Buffer::_set_receptive_field(int receptive_field) {
    _set_receptive_field(receptive_field, kInputBufferSafetyFactor * receptive_field);
}

void Buffer::_set_receptive_field(int receptive_field, int input_buffer_size) {
    mReceptiveField = receptive_field;
    // Assigning replaces the whole history with zeros, so changing the field drops what the model
    // remembered. The offset is reset below because the old one may lie outside the new vectors.
    mInputBuffers.assign(static_cast<std::size_t>(mInputChannels),
                         std::vector<float>(static_cast<std::size_t>(std::max(input_buffer_size, 0)), 0.0f));
    mOutputBuffers.resize(static_cast<std::size_t>(mOutputChannels));
    _reset_input_buffer();
}

void Buffer::SetMaxBufferSize(int max_buffer_size) {
    DSP::SetMaxBufferSize(max_buffer_size);
    // Sized here, off the audio thread, so that blocks up to this size never
    // allocate in process.
    _grow_input_buffers_(max_buffer_size);
    for (auto& channel : mOutputBuffers) {
        channel.reserve(static_cast<std::size_t>(std::max(max_buffer_size, 0)));
    }
}

void Buffer::_grow_input_buffers_(int num_frames) {
    // The storage has to hold the field plus several blocks, so that the history is not moved to
    // the front on every call. The sum is taken in 64 bits.
    const std::int64_t minimum =
        static_cast<std::int64_t>(mReceptiveField) + std::int64_t{kInputBufferSafetyFactor} * std::max(num_frames, 0);
    // The channels have equal lengths, so the first one stands for the rest.
    if (mInputBuffers.empty() || static_cast<std::int64_t>(mInputBuffers[0].size()) >= minimum) {
        return;
    }
    // The length becomes the next power of two that is large enough: a minimum of 5000 gives 8192.
    std::int64_t length = 2;
    while (length < minimum) {
        length *= 2;
    }
    // The history is carried over, so a longer block than before does not
    // silence the model's memory.
    for (auto& channel : mInputBuffers) {
        std::vector<float> grown(static_cast<std::size_t>(length), 0.0f);
        // The samples just before the offset move to the front. With a field of 4 and an offset of
        // 10, samples 6 to 9 land at 0 to 3, and the offset becomes 4. This relies on the offset
        // being no smaller than the field.
        for (std::int64_t i = 0; i < mReceptiveField; ++i) {
            grown[static_cast<std::size_t>(i)] =
                channel[static_cast<std::size_t>(mInputBufferOffset - mReceptiveField + i)];
        }
        channel.swap(grown);
    }
    mInputBufferOffset = mReceptiveField;
}

void Buffer::_update_buffers_(double** input, int num_frames) {
    // For blocks within the prepared size this returns at once; a longer one allocates here.
    _grow_input_buffers_(num_frames);
    // A block that would run past the end first sends the history to the front. With 8192 samples
    // of storage and the offset at 8100, a block of 128 would end at 8228 and triggers that.
    if (!mInputBuffers.empty() &&
        mInputBufferOffset + num_frames > static_cast<std::int64_t>(mInputBuffers[0].size())) {
        _rewind_buffers_();
    }
    for (std::size_t c = 0; c < mInputBuffers.size(); ++c) {
        float* dst = mInputBuffers[c].data() + mInputBufferOffset;
        for (int i = 0; i < num_frames; ++i) {
            dst[i] = static_cast<float>(input[c][i]);
        }
    }
    for (auto& channel : mOutputBuffers) {
        // The vectors were reserved in SetMaxBufferSize, so for prepared sizes this clears them
        // without allocating.
        channel.assign(static_cast<std::size_t>(std::max(num_frames, 0)), 0.0f);
    }
}

void Buffer::_rewind_buffers_() {
    for (auto& channel : mInputBuffers) {
        const std::int64_t start = mInputBufferOffset - mReceptiveField;
        // Forward copy: the source lies at or after the destination.
        for (std::int64_t i = 0; i < mReceptiveField; ++i) {
            channel[static_cast<std::size_t>(i)] = channel[static_cast<std::size_t>(start + i)];
        }
    }
    // The offset is changed after the loop, because the start for each channel is computed from
    // the old value.
    mInputBufferOffset = mReceptiveField;
}

// ---------------------------------------------------------------- Linear

namespace {

// Checked before the history is sized from it.
int CheckedLinearReceptiveField(int input_channels, int output_channels, int receptive_field, bool bias,
                                const std::vector<float>& weights) {
    // Evaluated as a base class argument, so it precedes the checks in the DSP constructor and the
    // allocation of the history.
    if (input_channels <= 0 || output_channels <= 0) {
        throw std::runtime_error("Channel counts must be positive");
    }
    if (receptive_field < 0) {
        throw std::invalid_argument("Linear receptive_field must not be negative");
    }
    const std::int64_t expected = static_cast<std::int64_t>(receptive_field) + (bias ? 1 : 0);
    // The match must be exact: one weight per tap and one more for the bias, so 64 taps with bias
    // need 65 values.
    if (static_cast<std::int64_t>(weights.size()) != expected) {
        throw std::runtime_error("Params vector does not match expected size based on architecture parameters");
    }
    limits::CheckRange(input_channels, 1, limits::kMaxChannels, "Linear in_channels");
    // The cast stands on the first factor, so the whole product is computed in 64 bits and cannot
    // wrap before it is compared.
    limits::CheckRange(static_cast<std::int64_t>(input_channels) * 32 * receptive_field, 0, limits::kMaxBlockFloats,
                       "Linear input history size");
    return receptive_field;
}

}  // namespace

Linear::Linear(int input_channels, int output_channels, int receptive_field, bool bias,
               const std::vector<float>& weights, double expected_sample_rate)
    : Buffer(input_channels, output_channels,
             CheckedLinearReceptiveField(input_channels, output_channels, receptive_field, bias, weights),
             expected_sample_rate) {
    mWeight.resize(receptive_field);
    for (int j = 0; j < receptive_field; ++j) {
        // The list starts with the weight of the newest sample, while the history runs from old to
        // new. Reversing once here lets process use a plain dot product. With 3 taps, weights[0]
        // ends up at index 2, opposite the current sample.
        mWeight(j) = weights[static_cast<std::size_t>(receptive_field - 1 - j)];
    }
    mBias = bias ? weights[static_cast<std::size_t>(receptive_field)] : 0.0f;
}

void Linear::process(double** input, double** output, int num_frames) QM_NONBLOCKING {
    _update_buffers_(input, num_frames);
    const int shared = std::min(mInputChannels, mOutputChannels);
    const int taps = mReceptiveField;
    for (int c = 0; c < shared; ++c) {
        const float* history = mInputBuffers[static_cast<std::size_t>(c)].data();
        for (int i = 0; i < num_frames; ++i) {
            // The window ends at the current frame. With the offset at 100, 3 taps and i = 0, it
            // covers samples 98 to 100.
            const std::int64_t start = mInputBufferOffset + i - taps + 1;
            float sum = 0.0f;
            // A field of zero is allowed, and the output is then the bias alone.
            if (taps > 0) {
                sum = mWeight.dot(Eigen::Map<const Eigen::VectorXf>(history + start, taps));
            }
            output[c][i] = static_cast<double>(mBias + sum);
        }
    }
    // Outputs without a matching input are silent and do not receive the bias.
    for (int c = shared; c < mOutputChannels; ++c) {
        std::fill(output[c], output[c] + num_frames, 0.0);
    }
    // Advancing has to wait until the channels are computed, since their windows are placed
    // relative to the offset.
    _advance_input_buffer_(num_frames);
}

namespace linear {

std::unique_ptr<DSP> LinearConfig::create(std::vector<float> weights, double sampleRate) {
    return std::make_unique<Linear>(in_channels, out_channels, receptive_field, bias, weights, sampleRate);
}

LinearConfig parse_config_json(const nlohmann::json& config) {
    LinearConfig result;
    // The field and the bias flag are required, while the channel counts default to 1.
    result.receptive_field = detail::ReadIntKey(config, "receptive_field");
    result.bias = config.at("bias").get<bool>();
    result.in_channels = detail::ReadIntOr(config, "in_channels", 1);
    result.out_channels = detail::ReadIntOr(config, "out_channels", 1);
    return result;
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double) {
    return std::make_unique<LinearConfig>(parse_config_json(config));
}

namespace {
// The object exists for the effect of its constructor at static initialisation, which receives the
// name and the parser.
const ConfigParserHelper _register_Linear("Linear", create_config);
}  // namespace

}  // namespace linear

// ---------------------------------------------------------------- Conv1x1

namespace {

void CheckConvShape(int in_channels, int out_channels, int groups) {
    // Groups are tested first because the remainders below divide by them.
    if (groups < 1) {
        throw std::invalid_argument("numGroups (" + std::to_string(groups) + ") must be >= 1");
    }
    limits::CheckRange(in_channels, 1, limits::kMaxChannels, "in_channels");
    limits::CheckRange(out_channels, 1, limits::kMaxChannels, "out_channels");
    if (in_channels % groups != 0) {
        throw std::runtime_error("in_channels (" + std::to_string(in_channels) + ") must be divisible by numGroups (" +
                                 std::to_string(groups) + ")");
    }
    if (out_channels % groups != 0) {
        throw std::runtime_error("out_channels (" + std::to_string(out_channels) +
                                 ") must be divisible by numGroups (" + std::to_string(groups) + ")");
    }
}

}  // namespace

Conv1x1::Conv1x1(int in_channels, int out_channels, bool bias, int groups) {
    CheckConvShape(in_channels, out_channels, groups);
    mNumGroups = groups;
    mDoBias = bias;
    // When groups, inputs and outputs are equal, a channel has a single weight, and a vector
    // replaces the matrix. A layer from 1 to 1 channel with one group takes this path too.
    if (groups == in_channels && in_channels == out_channels) {
        mDepthwise = true;
        mDepthwiseChannels = in_channels;
        mDepthwiseWeight = Eigen::VectorXf::Zero(in_channels);
    } else {
        // A grouped layer still stores the full matrix. The entries between groups stay at the
        // zeros set here, and compute relies on that because it multiplies the whole matrix.
        mWeight = Eigen::MatrixXf::Zero(out_channels, in_channels);
    }
    if (bias) {
        mBias = Eigen::VectorXf::Zero(out_channels);
    }
}

std::int64_t Conv1x1::get_num_weights() const {
    // The count is that of the list and not of the storage. For 4 inputs, 8 outputs and 2 groups,
    // the matrix stores 32 entries but reads 16, and a bias adds 8, making 24. Without bias the
    // vector is empty and adds nothing.
    const std::int64_t matrix = mDepthwise ? mDepthwiseChannels : mWeight.rows() * mWeight.cols() / mNumGroups;
    return matrix + mBias.size();
}

void Conv1x1::set_weights_(WeightCursor& weights) {
    if (mDepthwise) {
        const float* w = weights.take(mDepthwiseChannels);
        for (int c = 0; c < mDepthwiseChannels; ++c) {
            mDepthwiseWeight(c) = w[c];
        }
    } else {
        const auto rowsPerGroup = mWeight.rows() / mNumGroups;
        const auto colsPerGroup = mWeight.cols() / mNumGroups;
        const float* w = weights.take(static_cast<std::int64_t>(mNumGroups) * rowsPerGroup * colsPerGroup);
        for (int g = 0; g < mNumGroups; ++g) {
            for (Eigen::Index r = 0; r < rowsPerGroup; ++r) {
                for (Eigen::Index j = 0; j < colsPerGroup; ++j) {
                    // Groups are blocks along the diagonal, filled row by row. In a 4 x 4 layer
                    // with 2 groups, values 0 to 3 fill rows and columns 0 to 1, and values 4 to 7
                    // fill rows and columns 2 to 3.
                    mWeight(g * rowsPerGroup + r, g * colsPerGroup + j) = *w++;
                }
            }
        }
    }
    if (mDoBias) {
        const float* b = weights.take(mBias.size());
        for (Eigen::Index i = 0; i < mBias.size(); ++i) {
            mBias(i) = b[i];
        }
    }
}

void Conv1x1::SetMaxBufferSize(int max_buffer_size) {
    // Resizing does not clear the matrix, so columns not yet written by process_ have no defined
    // content.
    mOutput.resize(get_out_channels(), std::max(max_buffer_size, 0));
}

// The shared core of the processing methods. ldx and ldy are the distances between columns, which
// lets a view into a larger matrix serve as input. init supplies starting values for the sum, or
// is null for none.
void Conv1x1::compute(const float* input, std::int64_t ldx, float* output, std::int64_t ldy, int num_frames,
                      const float* init) const {
    const float* bias = mDoBias ? mBias.data() : nullptr;
    if (mDepthwise) {
        const float* w = mDepthwiseWeight.data();
        kernels::DepthwiseTerms(mDepthwiseChannels, 1, &w, &input, ldx, bias, init, output, ldy, num_frames);
    } else {
        const float* w = mWeight.data();
        kernels::MatMulTerms(static_cast<int>(mWeight.rows()), static_cast<int>(mWeight.cols()), 1, &w, &input, ldx,
                             bias, init, output, ldy, num_frames);
    }
}

void Conv1x1::accumulate_into_(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, int num_frames,
                               Eigen::MatrixXf& target) const {
    if (num_frames < 1) {
        return;
    }
    // The target is both starting value and destination, so the layer's result is added to what is
    // already there.
    compute(input.data(), input.outerStride(), target.data(), target.rows(), num_frames, target.data());
}

void Conv1x1::add_to_(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, int num_frames,
                      const Eigen::MatrixXf& base, Eigen::MatrixXf& target) const {
    if (num_frames < 1) {
        return;
    }
    // Only the target's stride is passed on, so base must have the same number of rows as target.
    compute(input.data(), input.outerStride(), target.data(), target.rows(), num_frames, base.data());
}

void Conv1x1::process_(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, int num_frames) {
    if (num_frames < 1) {
        return;
    }
    // Frames are not checked against the prepared size here; the caller must keep within the
    // columns set by SetMaxBufferSize.
    compute(input.data(), input.outerStride(), mOutput.data(), mOutput.rows(), num_frames);
}

Eigen::MatrixXf Conv1x1::process(const Eigen::MatrixXf& input, int num_frames) const {
    // This variant allocates its result and leaves mOutput alone, so it works without a prepared
    // size but does not suit the audio thread.
    Eigen::MatrixXf result(get_out_channels(), std::max(num_frames, 0));
    if (num_frames >= 1) {
        compute(input.data(), input.rows(), result.data(), result.rows(), num_frames);
    }
    return result;
}

// ---------------------------------------------------------------- FiLM

FiLM::FiLM(int condition_dim, int input_dim, bool shift, int groups)
    : mScaleShift(condition_dim, (shift ? 2 : 1) * input_dim, true, groups), mShift(shift), mInputDim(input_dim) {}

void FiLM::SetMaxBufferSize(int max_buffer_size) {
    mScaleShift.SetMaxBufferSize(max_buffer_size);
    mOutput.resize(mInputDim, std::max(max_buffer_size, 0));
}

void FiLM::set_weights_(WeightCursor& weights) {
    mScaleShift.set_weights_(weights);
}

void FiLM::Process(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input,
                   const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& condition, int num_frames) {
    if (num_frames < 1) {
        return;
    }
    // The condition is turned into per-frame factors first. With shift, the layer yields twice the
    // input's rows: for 4 input channels, rows 0 to 3 are scales and rows 4 to 7 are shifts.
    mScaleShift.process_(condition, num_frames);
    const auto& ss = mScaleShift.GetOutput();
    const Eigen::Index d = mOutput.rows();
    // An input of 2 with scale 0.5 and shift 1 gives 2. Without shift the layer has just the scale
    // rows, and the lower block would lie outside the matrix.
    if (mShift) {
        mOutput.leftCols(num_frames).array() =
            input.leftCols(num_frames).array() * ss.topLeftCorner(d, num_frames).array() +
            ss.block(d, 0, d, num_frames).array();
    } else {
        mOutput.leftCols(num_frames).array() =
            input.leftCols(num_frames).array() * ss.topLeftCorner(d, num_frames).array();
    }
}

void FiLM::Process_(Eigen::Ref<Eigen::MatrixXf, 0, Eigen::OuterStride<>> input,
                    const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& condition, int num_frames) {
    // The result is computed in mOutput and then copied over the input, so afterwards it can be
    // read from both places.
    Process(input, condition, num_frames);
    if (num_frames >= 1) {
        input.leftCols(num_frames) = mOutput.leftCols(num_frames);
    }
}

}  // namespace nam
