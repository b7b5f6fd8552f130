#pragma once

// A WaveNet whose marked layer arrays can run with fewer channels. The user's
// size picks a channel count per array; the narrower model is cut from the
// full weights on the calling (control) thread and handed to the audio thread
// through an atomic slot.

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "engine/nam/dsp.h"
#include "engine/nam/model.h"

namespace nam::slimmable_wavenet {

inline constexpr const char* SLIMMABLE_METHOD = "slice_channels_uniform";

class SlimmableWavenetConfig : public ModelConfig {
public:
    SlimmableWavenetConfig(nlohmann::json config_, double expected_sample_rate_)
        : config(std::move(config_)), expected_sample_rate(expected_sample_rate_) {}
    std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;

    nlohmann::json config;
    double expected_sample_rate;
};

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double expected_sample_rate);

// The weights of the WaveNet reduced to one channel count per layer array,
// cut from the full model's list: every matrix keeps its leading rows and
// columns. Throws for shapes that cannot be slimmed.
std::vector<float> extract_slimmed_weights(const std::vector<wavenet::LayerArrayParams>& layer_array_params,
                                           const std::vector<float>& weights, const std::vector<int>& channels);

class SlimmableWavenet : public DSP, public SlimmableModel {
public:
    // A built model waiting for the audio thread. After the hand-over the
    // record carries the model it replaced back to the control side.
    struct StagedSlimModel {
        std::shared_ptr<DSP> model;
        std::vector<int> channels;
        StagedSlimModel* next = nullptr;  // link in the list of retired records
    };

    SlimmableWavenet(std::vector<wavenet::LayerArrayParams> layer_array_params,
                     std::vector<std::vector<int>> per_array_allowed_channels, int in_channels, float head_scale,
                     bool with_head, nlohmann::json condition_dsp, std::vector<float> weights,
                     double expected_sample_rate);
    ~SlimmableWavenet() override;
    SlimmableWavenet(const SlimmableWavenet&) = delete;
    SlimmableWavenet& operator=(const SlimmableWavenet&) = delete;

    void prewarm() override;
    void process(double** input, double** output, int num_frames) QM_NONBLOCKING override;
    bool SupportsStridedProcess() const override;
    void process_strided(const double* input, int input_stride, double* output, int output_stride,
                         int num_frames) QM_NONBLOCKING override;
    void Reset(double sample_rate, int max_buffer_size) override;
    void SetTimeScale(int time_scale) override;
    std::unique_ptr<DSP> CloneForPhase() const override;
    int PrewarmSamples() override { return 0; }

    // Control thread: builds the model for the size (when it is not the one
    // in use or on its way) and stages it for the next audio block.
    void SetSlimmableSize(double size) override;

    // The channel count per layer array that a size selects.
    std::vector<int> ChannelsForSize(double size) const;
    // The model in use and its channels; read only while no block is processed.
    const DSP* GetActiveModel() const { return _active_model.get(); }
    const std::vector<int>& GetActiveChannels() const { return _active_channels; }
    // The model waiting for the next block, or null; control thread.
    const DSP* GetPendingModel() const;

private:
    void _rebuild_model(const std::vector<int>& channels);
    void _stage_rebuild_model(const std::vector<int>& channels);
    std::unique_ptr<DSP> _create_wavenet_for_channels(const std::vector<int>& channels);
    // Audio thread: takes a staged model and retires the one it replaces.
    void _hand_over() QM_NONBLOCKING;
    // Control thread: frees the records the audio thread retired.
    void _reclaim_retired();
    // Control thread: notices that the audio thread took the staged model.
    void _sync_control_view();

    std::vector<wavenet::LayerArrayParams> _layer_array_params;
    std::vector<std::vector<int>> _per_array_allowed_channels;
    int _in_channels;
    float _head_scale;
    bool _with_head;
    nlohmann::json _condition_dsp_json;
    std::vector<float> _weights;
    std::shared_ptr<DSP> _active_model;
    // Only the control side stores a record here; the audio thread takes it.
    std::atomic<StagedSlimModel*> _pending{nullptr};
    // Records handed back by the audio thread, freed by the control side.
    std::atomic<StagedSlimModel*> _retired{nullptr};
    std::vector<int> _active_channels;
    int _last_max_buffer_size = 0;
    double _last_sample_rate = 0.0;
    int _time_scale = 1;
    // The control side's own view: the channels in use (as far as it knows)
    // and those of the model it staged, if any.
    std::vector<int> _control_active_channels;
    std::vector<int> _control_staged_channels;
    bool _control_has_staged = false;
};

}  // namespace nam::slimmable_wavenet
