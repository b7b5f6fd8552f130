/*
 * Builds a WaveNet whose layer arrays can be narrowed at run time and swaps the narrowed model in
 * between audio blocks. SlimmableWavenetConfig::create turns the JSON into layer records and lists
 * of allowed channel counts, and the constructor checks them and builds the full model.
 * SetSlimmableSize maps a size to channel counts, cuts the matching weights and leaves a finished
 * model in the atomic slot _pending. The next block takes it from there and pushes the replaced
 * model onto _retired, which the control side empties. Reset, SetTimeScale and prewarm touch the
 * active model directly, so no block may run during them.
 */
#include "engine/nam/slimmable.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/nam/get_dsp.h"
#include "engine/nam/limits.h"

namespace nam::slimmable_wavenet {

namespace {

using wavenet::GatingMode;
using wavenet::LayerArrayParams;

// A read position in the full weight list that never passes its end.
class SliceCursor {
public:
    // Keeps a reference only, so the list must outlive the cursor; extract_slimmed_weights passes
    // its own argument, which does.
    explicit SliceCursor(const std::vector<float>& weights) : weights_(weights) {}

    float next() {
        // A list that is too short ends in an exception here instead of a read past the end,
        // whichever block was being cut at the time.
        if (pos_ >= weights_.size()) {
            throw std::runtime_error("SlimmableWavenet: weight list is shorter than the model it describes");
        }
        return weights_[pos_++];
    }

private:
    const std::vector<float>& weights_;
    std::size_t pos_ = 0;
};

// One pointwise convolution of the full model: appends the kept weights (the
// leading kept_out rows and kept_in columns) and the leading kept_out biases.
void extract_conv1x1(SliceCursor& cursor, int in_channels, int out_channels, int kept_in, int kept_out, bool bias,
                     std::vector<float>& out) {
    // A block without outputs has neither weights nor biases in the list, so the cursor must not
    // move.
    if (out_channels <= 0) {
        return;
    }
    if (in_channels > 0) {
        for (int r = 0; r < out_channels; ++r) {
            for (int c = 0; c < in_channels; ++c) {
                // Every weight is read, including those that are dropped, because the next block
                // starts where this one ends. Cutting 4 in and 4 out to 2 and 2 reads 16 values
                // and keeps the 4 with r < 2 and c < 2.
                const float value = cursor.next();
                if (c < kept_in && r < kept_out) {
                    out.push_back(value);
                }
            }
        }
    }
    if (bias) {
        for (int r = 0; r < out_channels; ++r) {
            const float value = cursor.next();
            if (r < kept_out) {
                out.push_back(value);
            }
        }
    }
}

// Scales the bottleneck with the channels, rounding down but never below 1. With bottleneck 8 and
// 16 channels, 4 reduced channels give 8 * 4 / 16 = 2, and 1 reduced channel gives 0, raised to 1.
// The weight cut and ReducedRecord both call this, so the list and the record agree on the width.
int ReducedBottleneck(const LayerArrayParams& p, int reduced_channels) {
    // Without layer1x1 nothing maps the bottleneck back to the channel count, so the two widths
    // are kept equal.
    if (!p.layer1x1_params.active) {
        return reduced_channels;
    }
    // Keeps a zero channel count out of the division below.
    if (p.channels == 0) {
        return 1;
    }
    const std::int64_t scaled = static_cast<std::int64_t>(p.bottleneck) * reduced_channels / p.channels;
    return static_cast<int>(std::max<std::int64_t>(1, scaled));
}

// Row count shared by the dilated convolution and its input mixin: a mode other than NONE needs
// two rows per bottleneck channel, so a bottleneck of 8 gives 16 rows.
int ConvRows(GatingMode mode, int bottleneck) {
    return mode == GatingMode::NONE ? bottleneck : 2 * bottleneck;
}

// Refuses the shapes that the cutting loops cannot walk: they read full, ungrouped matrices and a
// head rechannel with a single tap. It is reached only through extract_slimmed_weights, which the
// full-size path skips, so such a model can still be built at full size and throws once a smaller
// size is requested.
void CheckSlimmable(const LayerArrayParams& p) {
    if (p.head_kernel_size != 1) {
        throw std::runtime_error(
            "SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head kernel_size > 1 is not "
            "implemented)");
    }
    if (p.groups_input != 1) {
        throw std::runtime_error("SlimmableWavenet: groups_input > 1 not supported");
    }
    if (p.groups_input_mixin != 1) {
        throw std::runtime_error("SlimmableWavenet: groups_input_mixin > 1 not supported");
    }
    if (p.layer1x1_params.active && p.layer1x1_params.groups != 1) {
        throw std::runtime_error("SlimmableWavenet: layer1x1 groups > 1 not supported");
    }
    if (p.head1x1_params.active && p.head1x1_params.groups != 1) {
        throw std::runtime_error("SlimmableWavenet: head1x1 groups > 1 not supported");
    }
    // A grouped FiLM block stores only its diagonal blocks, which do not cut
    // into leading rows and columns.
    for (const auto* film :
         {&p.conv_pre_film_params, &p.conv_post_film_params, &p.input_mixin_pre_film_params,
          &p.input_mixin_post_film_params, &p.activation_pre_film_params, &p.activation_post_film_params,
          &p.layer1x1_post_film_params, &p.head1x1_post_film_params}) {
        if (film->active && film->groups != 1) {
            throw std::runtime_error("SlimmableWavenet: grouped FiLM blocks (groups > 1) not supported");
        }
    }
}

// Describes array i at its reduced width, with its neighbours' widths carried over: its input is
// the previous array's channels and its head output is the next array's channels, which the
// WaveNet constructor insists on. For arrays reduced to 8 and 4 channels, the first gets head size
// 4 and the second input size 8. The first input and the last head size stay as they are, so every
// size has the same outer channel counts.
LayerArrayParams ReducedRecord(const std::vector<LayerArrayParams>& arrays, const std::vector<int>& channels,
                               std::size_t i) {
    const LayerArrayParams& p = arrays[i];
    const int c = channels[i];
    const int input = i > 0 ? channels[i - 1] : p.input_size;
    const int head = i + 1 < arrays.size() ? channels[i + 1] : p.head_size;
    return LayerArrayParams(input, p.condition_size, head, p.head_kernel_size, c, ReducedBottleneck(p, c),
                            p.kernel_sizes, p.dilations, p.activation_configs, p.gating_modes, p.head_bias,
                            p.groups_input, p.groups_input_mixin, p.layer1x1_params, p.head1x1_params,
                            p.secondary_activation_configs, p.conv_pre_film_params, p.conv_post_film_params,
                            p.input_mixin_pre_film_params, p.input_mixin_post_film_params, p.activation_pre_film_params,
                            p.activation_post_film_params, p.layer1x1_post_film_params, p.head1x1_post_film_params);
}

// The allowed channel counts written in a "slimmable" object's kwargs.
std::vector<int> ReadAllowed(const nlohmann::json& value) {
    std::vector<int> list;
    // An empty list marks the array as not slimmable, and it then stays at its full channel count.
    if (value.is_null()) {
        return list;
    }
    if (value.is_array() || value.is_object()) {
        for (const auto& entry : value) {
            list.push_back(nam::detail::ReadInt(entry));
        }
        return list;
    }
    // A bare number counts as a list of one entry, which the constructor accepts only if it equals
    // the full channel count.
    list.push_back(nam::detail::ReadInt(value));
    return list;
}

int OutputChannelsOf(const std::vector<LayerArrayParams>& arrays) {
    if (arrays.empty()) {
        throw std::runtime_error("WaveNet requires at least one layer array");
    }
    return arrays.back().head_size;
}

}  // namespace

// Walks the full list block by block in the order in which WaveNet::set_weights_ consumes it,
// copying or skipping each value. The order of the blocks here is therefore part of the weight
// format; a block read out of turn would shift all values after it.
std::vector<float> extract_slimmed_weights(const std::vector<LayerArrayParams>& layer_array_params,
                                           const std::vector<float>& weights, const std::vector<int>& channels) {
    if (channels.size() != layer_array_params.size()) {
        throw std::runtime_error("SlimmableWavenet: one channel count per layer array is required");
    }
    SliceCursor cursor(weights);
    std::vector<float> out;
    // Each value pushed has first been read from the list, so the result cannot outgrow this
    // reservation.
    out.reserve(weights.size());
    const std::size_t n = layer_array_params.size();
    for (std::size_t i = 0; i < n; ++i) {
        const LayerArrayParams& p = layer_array_params[i];
        CheckSlimmable(p);
        const int C = p.channels;
        const int C2 = channels[i];
        const int B = p.bottleneck;
        const int B2 = ReducedBottleneck(p, C2);
        const int I = p.input_size;
        // The widths on both sides of array i follow its neighbours, exactly as in ReducedRecord.
        // Only the first input and the last head size are left uncut.
        const int I2 = i > 0 ? channels[i - 1] : I;
        const int H = p.head_size;
        const int H2 = i + 1 < n ? channels[i + 1] : H;
        const int Q = p.condition_size;
        const int M = p.head1x1_params.out_channels;
        // Width that the head rechannel reads: the head1x1 output when that block is active,
        // otherwise the bottleneck. The head1x1 output M is not reduced, so only the bottleneck
        // case shrinks.
        const int P = p.head1x1_params.active ? M : B;
        const int P2 = p.head1x1_params.active ? M : B2;

        extract_conv1x1(cursor, I, C, I2, C2, false, out);
        // Within a layer the order is dilated convolution, its biases, input mixin, layer1x1,
        // head1x1, then the FiLM blocks.
        for (std::size_t j = 0; j < p.dilations.size(); ++j) {
            const int R = ConvRows(p.gating_modes[j], B);
            const int R2 = ConvRows(p.gating_modes[j], B2);
            const int K = p.kernel_sizes[j];
            if (R >= 1) {
                for (int r = 0; r < R; ++r) {
                    for (int c = 0; c < C; ++c) {
                        // The taps of one row and column pair lie together, so a kept pair keeps
                        // all K of them; the kernel length is never cut. With R = 4, C = 4, K = 3
                        // reduced to 2 rows and 2 columns, 48 values are read and 2 * 2 * 3 = 12
                        // are kept.
                        for (int t = 0; t < K; ++t) {
                            const float value = cursor.next();
                            if (r < R2 && c < C2) {
                                out.push_back(value);
                            }
                        }
                    }
                }
                for (int r = 0; r < R; ++r) {
                    const float value = cursor.next();
                    if (r < R2) {
                        out.push_back(value);
                    }
                }
                // The condition signal keeps its full width Q at every size, so only the rows of
                // the mixin are cut.
                extract_conv1x1(cursor, Q, R, Q, R2, false, out);
            }
            if (p.layer1x1_params.active) {
                extract_conv1x1(cursor, B, C, B2, C2, true, out);
            }
            if (p.head1x1_params.active) {
                extract_conv1x1(cursor, B, M, B2, M, true, out);
            }
            // The rows stand in the order of the weight list and must not be rearranged. Each
            // gives the full and the kept width of one block; present is false for a block that
            // follows a 1x1 convolution which is switched off, since such a block has no weights
            // even if its own parameters say active.
            const struct {
                const wavenet::_FiLMParams& params;
                int out;
                int kept;
                bool present;
            } films[] = {
                {p.conv_pre_film_params, C, C2, true},
                {p.conv_post_film_params, R, R2, true},
                {p.input_mixin_pre_film_params, Q, Q, true},
                {p.input_mixin_post_film_params, R, R2, true},
                {p.activation_pre_film_params, R, R2, true},
                {p.activation_post_film_params, B, B2, true},
                {p.layer1x1_post_film_params, C, C2, p.layer1x1_params.active},
                {p.head1x1_post_film_params, M, M, p.head1x1_params.active},
            };
            for (const auto& film : films) {
                if (!film.present || !film.params.active) {
                    continue;
                }
                const int f = film.params.shift ? 2 : 1;
                extract_conv1x1(cursor, Q, film.out * f, Q, film.kept * f, true, out);
            }
        }
        // CheckSlimmable has made sure of a head kernel of 1, so one value per row and column is
        // enough and no tap loop is needed.
        if (H > 0) {
            for (int r = 0; r < H; ++r) {
                for (int c = 0; c < P; ++c) {
                    const float value = cursor.next();
                    if (r < H2 && c < P2) {
                        out.push_back(value);
                    }
                }
            }
            if (p.head_bias) {
                for (int r = 0; r < H; ++r) {
                    const float value = cursor.next();
                    if (r < H2) {
                        out.push_back(value);
                    }
                }
            }
        }
    }
    // One scalar for the whole model, kept at every size. A surplus after it is not looked for
    // here; for a SlimmableWavenet the full model was built from the same list, and
    // WaveNet::set_weights_ throws on leftover values.
    out.push_back(cursor.next());  // head scale
    return out;
}

// ---------------------------------------------------------------- configuration

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double expected_sample_rate) {
    return std::make_unique<SlimmableWavenetConfig>(config, expected_sample_rate);
}

std::unique_ptr<DSP> SlimmableWavenetConfig::create(std::vector<float> weights, double expected_sample_rate) {
    const nlohmann::json* source = &config;
    // The WaveNet description may be wrapped in a "model" member; otherwise the configuration
    // itself is used.
    if (config.is_object() && config.contains("model")) {
        source = &config.at("model");
    }
    const nlohmann::json copy = *source;
    wavenet::WaveNetConfig parsed = wavenet::parse_config_json(copy, expected_sample_rate);

    std::vector<std::vector<int>> allowed;
    // One list is pushed for each element, empty for a layer array without a slimmable object,
    // because the constructor pairs lists and arrays by index.
    for (const auto& element : copy.at("layers")) {
        std::vector<int> list;
        if (element.is_object() && element.contains("slimmable") && element.at("slimmable").is_object()) {
            const nlohmann::json& slimmable = element.at("slimmable");
            const std::string method = slimmable.value("method", std::string());
            if (method != SLIMMABLE_METHOD) {
                throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" +
                                         limits::EscapeForMessage(method) + "'");
            }
            const auto kwargs = slimmable.find("kwargs");
            if (kwargs != slimmable.end() && kwargs->is_object() && kwargs->contains("allowed_channels")) {
                list = ReadAllowed(kwargs->at("allowed_channels"));
            } else {
                // With no list given, every count is allowed: 4 channels give 1, 2, 3, 4. The last
                // entry is then the full count, as the constructor demands.
                const int channels = nam::detail::ReadInt(element.at("channels"));
                // Checked before a list of that many entries is made.
                if (channels > limits::kMaxChannels) {
                    limits::CheckRange(channels, 1, limits::kMaxChannels, "channels");
                }
                for (int c = 1; c <= channels; ++c) {
                    list.push_back(c);
                }
            }
        }
        allowed.push_back(std::move(list));
    }
    // Stays null when the model has no condition DSP; _create_wavenet_for_channels tests for
    // exactly that.
    nlohmann::json condition;
    if (copy.is_object() && copy.contains("condition_dsp") && !copy.at("condition_dsp").is_null()) {
        condition = copy.at("condition_dsp");
    }
    return std::make_unique<SlimmableWavenet>(std::move(parsed.layer_array_params), std::move(allowed),
                                              parsed.in_channels, parsed.head_scale, parsed.with_head,
                                              std::move(condition), std::move(weights), expected_sample_rate);
}

// ---------------------------------------------------------------- model

SlimmableWavenet::SlimmableWavenet(std::vector<LayerArrayParams> layer_array_params,
                                   std::vector<std::vector<int>> per_array_allowed_channels, int in_channels,
                                   float head_scale, bool with_head, nlohmann::json condition_dsp,
                                   std::vector<float> weights, double expected_sample_rate)
    : DSP(in_channels, OutputChannelsOf(layer_array_params), expected_sample_rate),
      _layer_array_params(std::move(layer_array_params)),
      _per_array_allowed_channels(std::move(per_array_allowed_channels)),
      _in_channels(in_channels),
      _head_scale(head_scale),
      _with_head(with_head),
      _condition_dsp_json(std::move(condition_dsp)),
      _weights(std::move(weights)) {
    // The lists are indexed by layer array from here on, in the loop below as well as in
    // ChannelsForSize.
    if (_per_array_allowed_channels.size() != _layer_array_params.size()) {
        throw std::runtime_error("SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays");
    }
    bool any = false;
    for (std::size_t i = 0; i < _layer_array_params.size(); ++i) {
        const auto& list = _per_array_allowed_channels[i];
        if (list.empty()) {
            continue;
        }
        any = true;
        for (const int entry : list) {
            if (entry < 1) {
                throw std::runtime_error("SlimmableWavenet: allowed_channels entries must be >= 1");
            }
        }
        // Ascending here means strictly so: 4, 4, 8 is refused like 8, 4. ChannelsForSize relies
        // on it for a larger size never to select fewer channels.
        for (std::size_t k = 1; k < list.size(); ++k) {
            if (list[k] <= list[k - 1]) {
                throw std::runtime_error("SlimmableWavenet: allowed_channels must be sorted ascending");
            }
        }
        // Guarantees that size 1.0 selects the full model, which needs no weight cutting.
        if (list.back() != _layer_array_params[i].channels) {
            throw std::runtime_error(
                "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array");
        }
    }
    if (!any) {
        throw std::runtime_error("SlimmableWavenet: at least one layer array must have allowed_channels");
    }
    // extract_slimmed_weights goes straight from the last layer array to the head scale, so
    // weights of a post-stack head would be misread.
    if (_with_head) {
        throw std::runtime_error("SlimmableWavenet: post-stack head is not supported");
    }
    std::vector<int> full;
    for (const auto& p : _layer_array_params) {
        full.push_back(p.channels);
    }
    // Starts at full size, which also proves that the weight list fits the records before any
    // smaller model is cut from it.
    _rebuild_model(full);
}

// Frees the model still waiting and those handed back. The audio thread must have stopped using
// this object by now, as nothing here waits for it.
SlimmableWavenet::~SlimmableWavenet() {
    delete _pending.exchange(nullptr);
    _reclaim_retired();
}

std::vector<int> SlimmableWavenet::ChannelsForSize(double size) const {
    // A NaN would pass through clamp and make the conversion to int undefined, so anything not
    // finite selects the full size.
    if (!std::isfinite(size)) {
        size = 1.0;
    }
    size = std::clamp(size, 0.0, 1.0);
    std::vector<int> channels;
    for (std::size_t i = 0; i < _layer_array_params.size(); ++i) {
        const auto& list = _per_array_allowed_channels[i];
        if (list.empty()) {
            channels.push_back(_layer_array_params[i].channels);
            continue;
        }
        const int n = static_cast<int>(list.size());
        // Splits 0..1 into n equal steps, one per entry. For 4, 8, 16 a size of 0.5 gives
        // floor(1.5) = 1 and so 8 channels; 1.0 gives 3, which the min brings back to the last
        // entry, 16.
        const int k = static_cast<int>(std::floor(static_cast<double>(n) * size));
        channels.push_back(list[static_cast<std::size_t>(std::min(k, n - 1))]);
    }
    return channels;
}

void SlimmableWavenet::SetSlimmableSize(double size) {
    _stage_rebuild_model(ChannelsForSize(size));
}

// Replaces the active model on the spot, without going through the slot, so it may run only while
// no block is processed; the constructor is its caller.
void SlimmableWavenet::_rebuild_model(const std::vector<int>& channels) {
    if (_active_model && channels == _active_channels) {
        return;
    }
    delete _pending.exchange(nullptr, std::memory_order_acq_rel);
    std::shared_ptr<DSP> model = _create_wavenet_for_channels(channels);
    if (_last_max_buffer_size > 0) {
        model->Reset(_last_sample_rate, _last_max_buffer_size);
    }
    _active_model = std::move(model);
    _active_channels = channels;
    _control_active_channels = channels;
    _control_has_staged = false;
}

std::unique_ptr<DSP> SlimmableWavenet::_create_wavenet_for_channels(const std::vector<int>& channels) {
    // Equal counts throughout take the stored records and weights unchanged. A list of the wrong
    // length counts as not full and is refused by extract_slimmed_weights.
    bool full = channels.size() == _layer_array_params.size();
    for (std::size_t i = 0; full && i < channels.size(); ++i) {
        full = channels[i] == _layer_array_params[i].channels;
    }
    std::vector<float> weights;
    std::vector<LayerArrayParams> reduced;
    if (!full) {
        weights = extract_slimmed_weights(_layer_array_params, _weights, channels);
        for (std::size_t i = 0; i < _layer_array_params.size(); ++i) {
            reduced.push_back(ReducedRecord(_layer_array_params, channels, i));
        }
    } else {
        weights = _weights;
    }
    std::unique_ptr<DSP> condition;
    if (!_condition_dsp_json.is_null()) {
        // Each model gets a condition DSP of its own, because the WaveNet takes ownership of it
        // and the old and the new model exist side by side.
        condition = get_dsp(_condition_dsp_json);
    }
    // Before the first Reset no playing rate is known, and the model's expected rate stands in.
    const double rate = _last_sample_rate > 0.0 ? _last_sample_rate : mExpectedSampleRate;
    // The configuration passed on is null, which makes WaveNet::CloneForPhase return null; callers
    // of CloneForPhase on this class have to expect that.
    auto model = std::make_unique<wavenet::WaveNet>(_in_channels, full ? _layer_array_params : reduced, _head_scale,
                                                    _with_head, std::nullopt, std::move(weights), std::move(condition),
                                                    rate, nlohmann::json());
    // A model built later must run at the time scale set earlier, since SetTimeScale reaches only
    // the models that exist when it is called.
    model->SetTimeScale(_time_scale);
    return model;
}

void SlimmableWavenet::_reclaim_retired() {
    // Takes the whole list in one exchange, so the audio thread can go on pushing onto an empty
    // one. The acquire pairs with the release in _hand_over and makes the contents of each record
    // visible before it is deleted.
    StagedSlimModel* record = _retired.exchange(nullptr, std::memory_order_acquire);
    while (record != nullptr) {
        StagedSlimModel* next = record->next;
        delete record;
        record = next;
    }
}

void SlimmableWavenet::_sync_control_view() {
    // Only this side stores into the slot, so an empty slot means the audio
    // thread took what was staged.
    if (_control_has_staged && _pending.load(std::memory_order_acquire) == nullptr) {
        // The control side keeps this copy because _active_channels is swapped by the audio thread
        // and must not be read during playback.
        _control_active_channels = _control_staged_channels;
        _control_has_staged = false;
    }
}

// Brings the slot in line with the requested channels. A request equal to the staged model does
// nothing, one equal to the model in use withdraws whatever is staged, and any other builds a
// model and stores it over the staged one.
void SlimmableWavenet::_stage_rebuild_model(const std::vector<int>& channels) {
    _reclaim_retired();
    _sync_control_view();
    if (_control_has_staged && channels == _control_staged_channels) {
        return;  // already on its way
    }
    if (channels == _control_active_channels) {
        if (!_control_has_staged) {
            return;
        }
        // Back to the size in use: withdraw the staged model, unless the
        // audio thread took it in the meantime.
        std::unique_ptr<StagedSlimModel> withdrawn(_pending.exchange(nullptr, std::memory_order_acq_rel));
        _control_has_staged = false;
        if (withdrawn) {
            return;
        }
        // The withdrawal came too late: with 16 in use, 8 staged and 16 requested, the audio
        // thread now plays 8, so a model with 16 has to be built after all.
        _control_active_channels = _control_staged_channels;
    }
    auto staged = std::make_unique<StagedSlimModel>();
    // The slow part, done before the slot is touched: if building throws, a model already staged
    // stays in place and the control view still describes it.
    staged->model = _create_wavenet_for_channels(channels);
    staged->channels = channels;
    if (_last_max_buffer_size > 0) {
        staged->model->Reset(_last_sample_rate, _last_max_buffer_size);
    } else {
        // Not reset yet: warm it up as the loader warmed the full model, so
        // that it has buffers and a settled state when it takes over.
        staged->model->prewarm();
    }
    // A model that was still waiting comes back from the exchange and is freed here, on the
    // control thread.
    std::unique_ptr<StagedSlimModel> replaced(_pending.exchange(staged.release(), std::memory_order_acq_rel));
    if (_control_has_staged && !replaced) {
        _control_active_channels = _control_staged_channels;  // taken just before this store
    }
    _control_staged_channels = channels;
    _control_has_staged = true;
}

void SlimmableWavenet::_hand_over() QM_NONBLOCKING {
    // Audio thread: one exchange per block. The replaced model and channel
    // list travel back in the record, so nothing is freed here.
    StagedSlimModel* staged = _pending.exchange(nullptr, std::memory_order_acq_rel);
    if (staged == nullptr) {
        return;
    }
    // Swapping moves pointers only, so no reference count drops to zero and no memory is allocated
    // or freed during the block.
    std::swap(_active_model, staged->model);
    std::swap(_active_channels, staged->channels);
    staged->next = _retired.load(std::memory_order_relaxed);
    // Pushes the record onto the retired list. A failed exchange writes the current head into
    // staged->next, so the empty loop body simply tries again; the release publishes the filled
    // record to _reclaim_retired.
    while (
        !_retired.compare_exchange_weak(staged->next, staged, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

// The pointer is borrowed: a later SetSlimmableSize may free the model or replace it.
const DSP* SlimmableWavenet::GetPendingModel() const {
    const StagedSlimModel* staged = _pending.load(std::memory_order_acquire);
    return staged != nullptr ? staged->model.get() : nullptr;
}

void SlimmableWavenet::process(double** input, double** output, int num_frames) QM_NONBLOCKING {
    _hand_over();
    if (_active_model) {
        _active_model->process(input, output, num_frames);
    }
}

bool SlimmableWavenet::SupportsStridedProcess() const {
    return _active_model && _active_model->SupportsStridedProcess();
}

void SlimmableWavenet::process_strided(const double* input, int input_stride, double* output, int output_stride,
                                       int num_frames) QM_NONBLOCKING {
    // The hand-over comes before the check, so that the check applies to the model that will
    // process this block.
    _hand_over();
    if (!_active_model || !_active_model->SupportsStridedProcess()) {
        throw std::runtime_error("SlimmableWavenet active model does not support strided processing.");
    }
    _active_model->process_strided(input, input_stride, output, output_stride, num_frames);
}

void SlimmableWavenet::Reset(double sample_rate, int max_buffer_size) {
    _reclaim_retired();
    // Remembered for models built later, which _stage_rebuild_model resets to the same values
    // before staging them.
    _last_sample_rate = sample_rate;
    _last_max_buffer_size = max_buffer_size;
    _active_model->Reset(sample_rate, max_buffer_size);
    // The waiting model is reset in place and stays in the slot; otherwise it would take over with
    // buffers for the old block size.
    if (StagedSlimModel* staged = _pending.load(std::memory_order_acquire)) {
        staged->model->Reset(sample_rate, max_buffer_size);
    }
}

void SlimmableWavenet::SetTimeScale(int time_scale) {
    // Values below 1 count as 1, and the result is kept for models that are built later.
    _time_scale = std::max(1, time_scale);
    _active_model->SetTimeScale(_time_scale);
    if (StagedSlimModel* staged = _pending.load(std::memory_order_acquire)) {
        staged->model->SetTimeScale(_time_scale);
    }
}

void SlimmableWavenet::prewarm() {
    _active_model->prewarm();
    if (StagedSlimModel* staged = _pending.load(std::memory_order_acquire)) {
        staged->model->prewarm();
    }
}

// Passes on what the active model returns, null included.
std::unique_ptr<DSP> SlimmableWavenet::CloneForPhase() const {
    return _active_model ? _active_model->CloneForPhase() : nullptr;
}

}  // namespace nam::slimmable_wavenet
