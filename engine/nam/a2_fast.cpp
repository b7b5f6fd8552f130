/*
 * Recognises WaveNet configurations of one fixed layout and runs them on a model whose sizes are
 * compile-time constants. is_a2_shape compares the JSON with the constant tables, and a match
 * becomes an A2FastConfig, whose create reads the flat weight list into a ModelWeights that phase
 * copies share. Each block passes through the layers in order, each looking back into its own
 * FrameRing, and the head sum then passes through one more ring to the output. Time scale and
 * maximum block size together set the ring sizes, so changing either on a sized model clears its
 * history.
 */
#include "engine/nam/a2_fast.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/nam/kernels.h"

namespace nam::wavenet::a2_fast {

namespace {

using nlohmann::json;

// LayerArrayHasShape tests the same 16 as a literal and taps_ holds 16 pointers, so the three have
// to change together.
constexpr int kHeadTaps = 16;
// Largest time scale followed, as for the general convolutions.
constexpr int kMaxTimeScale = 64;

// Taken at time scale 1. The dilations 1 to 239 sum to 409 and occur three times with kernel size
// 6, giving 6135; the two layers of kernel size 15 add 14 + 182, so the result is 6331.
int SumOfLookbacks() {
    int total = 0;
    for (int i = 0; i < kNumLayers; ++i) {
        total += kDilations[static_cast<std::size_t>(i)] * (kKernelSizes[static_cast<std::size_t>(i)] - 1);
    }
    return total;
}

// Exact match, entry by entry: a missing key, a single number in place of the list, another length
// or an entry written as 6.0 gives false.
bool IntegerTable(const json& object, const char* key, const std::array<int, kNumLayers>& table) {
    if (!object.contains(key)) {
        return false;
    }
    const json& value = object.at(key);
    if (!value.is_array() || value.size() != kNumLayers) {
        return false;
    }
    for (std::size_t i = 0; i < kNumLayers; ++i) {
        if (!value[i].is_number_integer() || value[i].get<std::int64_t>() != table[i]) {
            return false;
        }
    }
    return true;
}

// An integer read with a default, through the engine's range-checked reader.
int IntOr(const json& object, const char* key, int fallback) {
    return nam::detail::ReadIntOr(object, key, fallback);
}

bool PresentAndNotNull(const json& object, const char* key) {
    return object.contains(key) && !object.at(key).is_null();
}

// Sets n only when every test passes. Sizes are read with a default of 0, so a missing one fails,
// while group counts default to 1 and may be left out. Several tests fix which weights the stream
// holds, and Build relies on them.
bool LayerArrayHasShape(const json& la, int& n) {
    if (IntOr(la, "input_size", 0) != 1 || IntOr(la, "condition_size", 0) != 1) {
        return false;
    }
    // The same layout is also written with eight channels; the general
    // WaveNet runs those faster than a fixed-shape model could (see
    // kChannels), so they are not of this shape.
    const int channels = IntOr(la, "channels", 0);
    if (channels != IntOr(la, "bottleneck", 0) || channels != kChannels) {
        return false;
    }
    if (!IntegerTable(la, "kernel_sizes", kKernelSizes) || !IntegerTable(la, "dilations", kDilations)) {
        return false;
    }
    if (!la.contains("activation") || !la.at("activation").is_array() || la.at("activation").size() != kNumLayers) {
        return false;
    }
    for (const auto& activation : la.at("activation")) {
        if (!activation.is_object() || activation.value("type", std::string()) != "LeakyReLU") {
            return false;
        }
        // Compared in single precision, once the value is known to be near.
        const double slope = activation.value("negative_slope", 0.0);
        // The negated comparisons make a NaN fail too. A slope saved from single precision, such
        // as 0.0099999998, rounds to 0.01f and passes; 0.0100002 is about 2e-7 away and fails, as
        // does a missing slope, read as 0.
        if (!(std::fabs(slope - 0.01) <= 0.001) || !(std::fabs(static_cast<float>(slope) - 0.01f) <= 0.0000001f)) {
            return false;
        }
    }
    const bool gatingList = la.contains("gating_mode") && la.at("gating_mode").is_array();
    if (PresentAndNotNull(la, "gating_mode")) {
        const json& modes = la.at("gating_mode");
        if (!gatingList || modes.size() != kNumLayers) {
            return false;
        }
        for (const auto& mode : modes) {
            if (!mode.is_string() || mode.get<std::string>() != "none") {
                return false;
            }
        }
    }
    // The legacy switch: a gated layer array is not of this shape.
    if (!gatingList && la.contains("gated") && !(la.at("gated").is_boolean() && !la.at("gated").get<bool>())) {
        // A gating_mode list takes precedence over gated. Without one, gated may be missing or
        // false; any other value, null included, ends here.
        return false;
    }
    if (PresentAndNotNull(la, "secondary_activation")) {
        const json& secondary = la.at("secondary_activation");
        if (!secondary.is_array() || secondary.size() != kNumLayers) {
            return false;
        }
        for (const auto& entry : secondary) {
            if (!entry.is_null()) {
                return false;
            }
        }
    }
    if (la.contains("head1x1") && la.at("head1x1").is_object() && la.at("head1x1").value("active", false)) {
        return false;
    }
    // Unlike head1x1, this one has to be present and active, because Build reads nine weights and
    // three biases for it in every layer.
    if (!la.contains("layer1x1") || !la.at("layer1x1").is_object()) {
        return false;
    }
    const json& layer1x1 = la.at("layer1x1");
    if (!layer1x1.value("active", false) || IntOr(layer1x1, "groups", 1) != 1) {
        return false;
    }
    if (!la.contains("head") || !la.at("head").is_object()) {
        return false;
    }
    const json& head = la.at("head");
    if (IntOr(head, "out_channels", 0) != 1 || IntOr(head, "kernel_size", 0) != 16 || !head.value("bias", false)) {
        return false;
    }
    for (const char* key : {"conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
                            "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film"}) {
        if (!PresentAndNotNull(la, key)) {
            continue;
        }
        const json& film = la.at(key);
        const bool off = (film.is_boolean() && !film.get<bool>()) || (film.is_object() && !film.value("active", false));
        if (!off) {
            return false;
        }
    }
    if (IntOr(la, "groups_input", 1) != 1 || IntOr(la, "groups_input_mixin", 1) != 1) {
        return false;
    }
    if (PresentAndNotNull(la, "slimmable")) {
        return false;
    }
    n = channels;
    return true;
}

// ---------------------------------------------------------------- the model

constexpr int N = kChannels;

// Row i, column j of a matrix is stored at j * N + i. Only conv varies in length: 54 floats for
// kernel size 6 and 135 for 15.
struct LayerWeights {
    int kernel_size = 0;
    std::vector<float> conv;  // kernel_size tap matrices of N x N, column-major
    std::array<float, N> conv_bias{};
    std::array<float, N> mixin{};
    std::array<float, N * N> layer1x1{};
    std::array<float, N> layer1x1_bias{};
};

// Read-only after loading; phase copies share one.
struct ModelWeights {
    std::array<LayerWeights, kNumLayers> layers;
    std::array<float, N> rechannel{};
    std::array<float, kHeadTaps * N> head{};  // tap k at k * N
    float head_bias = 0.0f;
    float head_scale = 0.0f;
};

// A ring of frames with a mirrored tail: after every write, frames
// [capacity, capacity + M) repeat frames [0, M), so any run of up to M frames
// starting inside the ring reads contiguously. Stored planar, each channel's
// frames in a run of its own (channel c at c * stride()), so that the layer
// code works on eight frames of one channel at a time.
struct FrameRing {
    std::vector<float> data;
    int capacity = 0;
    int mask = 0;
    int write_pos = 0;
    int mirror = 0;  // M

    // The capacity is the first power of two that holds a full block plus the lookback, so
    // wrapping is a mask and a write cannot reach frames the oldest tap still needs. With 512
    // frames and a lookback of 1195, the sum 1707 gives 2048, and each channel takes 2560 floats
    // with its tail. The ring starts as silence.
    void Size(int max_frames, int lookback) {
        capacity = 1;
        while (capacity < max_frames + lookback) {
            capacity *= 2;
        }
        mask = capacity - 1;
        mirror = max_frames;
        data.assign(static_cast<std::size_t>(capacity + max_frames) * N, 0.0f);
        write_pos = lookback & mask;
    }

    std::int64_t stride() const { return static_cast<std::int64_t>(capacity) + mirror; }

    // Appends n frames (n <= M) and keeps the mirror in step; the source
    // holds channel c at c * source_stride.
    void Write(const float* frames, std::int64_t source_stride, int n) {
        int pos = write_pos;
        int done = 0;
        while (done < n) {
            // At most two passes, split where the ring ends. With capacity 2048, mirror 512 and
            // write_pos 2000, 100 frames go in as 48 at 2000, unmirrored, then 52 at 0, which are
            // also copied to 2048.
            const int run = std::min(n - done, capacity - pos);
            const int mirrored = pos < mirror ? std::min(run, mirror - pos) : 0;
            for (int c = 0; c < N; ++c) {
                const float* src = frames + c * source_stride + done;
                float* dst = data.data() + c * stride();
                std::copy(src, src + run, dst + pos);
                std::copy(src, src + mirrored, dst + capacity + pos);
            }
            done += run;
            pos = (pos + run) & mask;
        }
        write_pos = pos;
    }

    // Channel 0 of the run of frames that starts back frames before the block
    // just written.
    const float* Run(int n, int back) const {
        // The mask also brings a negative start back into the ring: write_pos 100, n 64 and back
        // 1195 give -1159, which becomes 889 with capacity 2048. The caller adds stride() to reach
        // the next channel.
        const int start = (write_pos - n - back) & mask;
        return data.data() + static_cast<std::size_t>(start);
    }
};

class A2FastModel : public DSP {
public:
    A2FastModel(std::shared_ptr<const ModelWeights> weights, double expected_sample_rate)
        : DSP(1, 1, expected_sample_rate), weights_(std::move(weights)) {
        SetTimeScale(1);
    }

    void process(double** input, double** output, int num_frames) QM_NONBLOCKING override {
        Run(input[0], 1, output[0], 1, num_frames);
    }
    bool SupportsStridedProcess() const override { return true; }
    void process_strided(const double* input, int input_stride, double* output, int output_stride,
                         int num_frames) QM_NONBLOCKING override {
        Run(input, input_stride, output, output_stride, num_frames);
    }

    // Allocates, and resets every ring to silence. The buffers are sized from the argument while
    // RunBlock uses mMaxBufferSize as the channel stride, so the two have to agree. Needs
    // lookback_, which the constructor fills through SetTimeScale.
    void SetMaxBufferSize(int max_buffer_size) override {
        DSP::SetMaxBufferSize(max_buffer_size);
        const int m = std::max(max_buffer_size, 0);
        const auto frames = static_cast<std::size_t>(m) * N;
        residual_.assign(frames, 0.0f);
        head_sum_.assign(frames, 0.0f);
        input_.assign(static_cast<std::size_t>(m), 0.0f);
        output_.assign(static_cast<std::size_t>(m), 0.0f);
        for (int l = 0; l < kNumLayers; ++l) {
            rings_[static_cast<std::size_t>(l)].Size(m, lookback_[static_cast<std::size_t>(l)]);
        }
        head_ring_.Size(m, (kHeadTaps - 1) * time_scale_);
    }

    // Moves the taps of the layers and the head apart by a whole factor, limited to 1 to 64. At
    // scale 2 the longest layer lookback, 239 * 5 = 1195 frames, becomes 2390.
    void SetTimeScale(int time_scale) override {
        time_scale_ = std::clamp(time_scale, 1, kMaxTimeScale);
        for (std::size_t l = 0; l < kNumLayers; ++l) {
            dilation_[l] = kDilations[l] * time_scale_;
            lookback_[l] = dilation_[l] * (kKernelSizes[l] - 1);
        }
        // The lookbacks of chained convolutions add up, so an output frame depends on this many
        // earlier ones: 15 + 6331 = 6346 at scale 1, 12692 at scale 2.
        prewarm_samples_ = ((kHeadTaps - 1) + SumOfLookbacks()) * time_scale_;
        // The rings follow the new reach at once, so a model is never run
        // with rings shorter than its lookbacks.
        if (mMaxBufferSize > 0) {
            SetMaxBufferSize(mMaxBufferSize);
        }
    }

    int PrewarmSamples() override { return prewarm_samples_; }

    // The copy shares the weights and takes the time scale, but not the history or the buffer
    // size, so it needs its own SetMaxBufferSize call before it runs.
    std::unique_ptr<DSP> CloneForPhase() const override {
        auto clone = std::make_unique<A2FastModel>(weights_, mExpectedSampleRate);
        clone->SetTimeScale(time_scale_);
        return clone;
    }

private:
    void Run(const double* input, int input_stride, double* output, int output_stride, int num_frames) {
        // Audio thread: every buffer was sized by SetMaxBufferSize; a block
        // longer than that runs in pieces, and before any size the output is silent.
        if (num_frames < 1) {
            return;
        }
        if (mMaxBufferSize < 1) {
            for (int t = 0; t < num_frames; ++t) {
                output[static_cast<std::int64_t>(t) * output_stride] = 0.0;
            }
            return;
        }
        for (int start = 0; start < num_frames; start += mMaxBufferSize) {
            const int n = std::min(mMaxBufferSize, num_frames - start);
            RunBlock(input + static_cast<std::int64_t>(start) * input_stride, input_stride,
                     output + static_cast<std::int64_t>(start) * output_stride, output_stride, n);
        }
    }

    void RunBlock(const double* input, int input_stride, double* output, int output_stride, int n) {
        const ModelWeights& w = *weights_;
        // Work blocks are planar like the rings: channel c at c * M.
        const std::int64_t m = mMaxBufferSize;
        for (int t = 0; t < n; ++t) {
            const float u = static_cast<float>(input[static_cast<std::int64_t>(t) * input_stride]);
            input_[static_cast<std::size_t>(t)] = u;
            for (int c = 0; c < N; ++c) {
                residual_[static_cast<std::size_t>(c * m + t)] = u * w.rechannel[static_cast<std::size_t>(c)];
            }
        }
        for (int c = 0; c < N; ++c) {
            std::fill_n(head_sum_.begin() + c * m, n, 0.0f);
        }
        for (std::size_t l = 0; l < kNumLayers; ++l) {
            const LayerWeights& lw = w.layers[l];
            FrameRing& ring = rings_[l];
            // The ring takes its copy of this layer's input before the kernel is handed residual_,
            // from which the next layer's ring is filled. In the other order the layer would lose
            // the input it has to look back on.
            ring.Write(residual_.data(), m, n);
            const int k = lw.kernel_size;
            for (int tap = 0; tap < k; ++tap) {
                // Tap 0 is the oldest, in step with the matrices in conv. For kernel size 6 and
                // dilation 239 the taps start 1195, 956, 717, 478, 239 and 0 frames before the
                // block.
                taps_[static_cast<std::size_t>(tap)] = ring.Run(n, (k - 1 - tap) * dilation_[l]);
            }
            kernels::A2Layer3(k, taps_.data(), ring.stride(), lw.conv.data(), lw.conv_bias.data(), lw.mixin.data(),
                              input_.data(), lw.layer1x1.data(), lw.layer1x1_bias.data(), residual_.data(),
                              head_sum_.data(), m, n);
        }
        head_ring_.Write(head_sum_.data(), m, n);
        for (int tap = 0; tap < kHeadTaps; ++tap) {
            // taps_ is reused here; its 16 entries cover the longest layer kernel, 15, and the
            // head. At scale 2 the taps reach back 30, 28 and so on down to 0.
            taps_[static_cast<std::size_t>(tap)] = head_ring_.Run(n, (kHeadTaps - 1 - tap) * time_scale_);
        }
        kernels::A2Head3(taps_.data(), head_ring_.stride(), w.head.data(), w.head_bias, w.head_scale, output_.data(),
                         n);
        for (int t = 0; t < n; ++t) {
            output[static_cast<std::int64_t>(t) * output_stride] =
                static_cast<double>(output_[static_cast<std::size_t>(t)]);
        }
    }

    std::shared_ptr<const ModelWeights> weights_;
    std::array<FrameRing, kNumLayers> rings_;
    std::array<int, kNumLayers> dilation_{};
    std::array<int, kNumLayers> lookback_{};
    FrameRing head_ring_;
    std::vector<float> residual_;
    std::vector<float> head_sum_;
    std::vector<float> input_;
    std::vector<float> output_;
    std::array<const float*, 16> taps_{};
    int time_scale_ = 1;
    int prewarm_samples_ = 0;
};

// Reads the weights front to back in the general WaveNet's order.
class WeightStream {
public:
    explicit WeightStream(const std::vector<float>& weights) : weights_(weights) {}

    float next() {
        if (pos_ == weights_.size()) {
            throw std::runtime_error("A2FastModel: weight stream exhausted");
        }
        return weights_[pos_++];
    }

    // Left-over weights mean a different layout, just as missing ones do. Three floats too many
    // are reported as 12 bytes.
    void finish() const {
        if (pos_ != weights_.size()) {
            throw std::runtime_error("A2FastModel: weight stream has " + std::to_string((weights_.size() - pos_) * 4) +
                                     " trailing bytes");
        }
    }

private:
    const std::vector<float>& weights_;
    std::size_t pos_ = 0;
};

// A matching file holds exactly 1871 floats: 3 for rechannel, 9 * k + 18 for each layer (72 for
// kernel size 6, 153 for 15), 48 for the head, then its bias and scale. The read order is the file
// format: a changed loop nesting would misplace values without an error, since the count stays the
// same.
std::unique_ptr<DSP> Build(const std::vector<float>& weights, double expected_sample_rate) {
    auto w = std::make_shared<ModelWeights>();
    WeightStream stream(weights);
    for (auto& v : w->rechannel) {
        v = stream.next();
    }
    for (std::size_t l = 0; l < kNumLayers; ++l) {
        LayerWeights& lw = w->layers[l];
        const int k = kKernelSizes[l];
        lw.kernel_size = k;
        lw.conv.assign(static_cast<std::size_t>(k) * N * N, 0.0f);
        for (int i = 0; i < N; ++i) {
            for (int j = 0; j < N; ++j) {
                for (int tap = 0; tap < k; ++tap) {
                    // The stream runs through taps fastest, then columns, then rows, while the
                    // model keeps one whole matrix per tap. With kernel size 6, row 1, column 2,
                    // tap 4 is value 34 of the layer, counted from 0, and lands at 36 + 6 + 1 =
                    // 43.
                    lw.conv[static_cast<std::size_t>(tap * N * N + j * N + i)] = stream.next();
                }
            }
        }
        for (auto& v : lw.conv_bias) {
            v = stream.next();
        }
        for (auto& v : lw.mixin) {
            v = stream.next();
        }
        for (int i = 0; i < N; ++i) {
            for (int j = 0; j < N; ++j) {
                lw.layer1x1[static_cast<std::size_t>(j * N + i)] = stream.next();
            }
        }
        for (auto& v : lw.layer1x1_bias) {
            v = stream.next();
        }
    }
    for (int c = 0; c < N; ++c) {
        for (int tap = 0; tap < kHeadTaps; ++tap) {
            // Taps run fastest in the stream, channels in memory: channel 1, tap 2 is head value
            // 18, counted from 0, and lands at 7.
            w->head[static_cast<std::size_t>(tap * N + c)] = stream.next();
        }
    }
    w->head_bias = stream.next();
    w->head_scale = stream.next();
    stream.finish();
    return std::make_unique<A2FastModel>(std::move(w), expected_sample_rate);
}

}  // namespace

bool is_a2_shape(const nlohmann::json& config, int* channels) {
    if (!config.is_object() || !config.contains("layers")) {
        return false;
    }
    const json& layers = config.at("layers");
    if (!layers.is_array() || layers.size() != 1) {
        return false;
    }
    if (PresentAndNotNull(config, "head")) {
        return false;
    }
    // Only the presence of a number is tested; the scale the model uses is the last value of the
    // weight stream.
    if (!config.contains("head_scale") || !config.at("head_scale").is_number()) {
        return false;
    }
    if (IntOr(config, "in_channels", 1) != 1) {
        return false;
    }
    // A condition model feeds the layers something other than the input.
    if (PresentAndNotNull(config, "condition_dsp")) {
        return false;
    }
    int n = 0;
    if (!LayerArrayHasShape(layers[0], n)) {
        return false;
    }
    if (channels != nullptr) {
        *channels = n;
    }
    return true;
}

std::unique_ptr<ModelConfig> create_a2_fast_config(const nlohmann::json& config, double) {
    int n = 0;
    if (!is_a2_shape(config, &n)) {
        throw std::runtime_error("create_a2_fast_config: config does not match A2 shape");
    }
    return std::make_unique<A2FastConfig>(n);
}

std::unique_ptr<DSP> A2FastConfig::create(std::vector<float> weights, double expected_sample_rate) {
    // channels is a public field, so it is tested again before Build, which reads the stream for
    // kChannels channels only.
    if (channels == kChannels) {
        return Build(weights, expected_sample_rate);
    }
    throw std::runtime_error("A2FastConfig: unsupported channel count " + std::to_string(channels));
}

// A null model gives false. A2FastModel is local to this unit, so code elsewhere cannot name the
// type and has to ask here.
bool is_a2_fast_dsp(const DSP* model) {
    return dynamic_cast<const A2FastModel*>(model) != nullptr;
}

void SetFrameOMPRuntimeConfig(bool, int, int, int) {}

}  // namespace nam::wavenet::a2_fast
