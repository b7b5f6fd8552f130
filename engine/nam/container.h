#pragma once

// A model file that holds several complete models of different sizes
// ("SlimmableContainer"); one of them runs at a time, chosen by size.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/nam/dsp.h"

namespace nam::container {

struct Submodel {
    // Serves sizes below this bound that no earlier submodel serves.
    double max_value = 0.0;
    std::unique_ptr<DSP> model;
};

class ContainerModel : public DSP, public SlimmableModel {
public:
    ContainerModel(std::vector<Submodel> submodels, double expected_sample_rate);
    ~ContainerModel() override = default;

    void prewarm() override;
    void process(double** input, double** output, int num_frames) QM_NONBLOCKING override;
    bool SupportsStridedProcess() const override;
    void process_strided(const double* input, int input_stride, double* output, int output_stride,
                         int num_frames) QM_NONBLOCKING override;
    void Reset(double sample_rate, int max_buffer_size) override;
    void SetTimeScale(int time_scale) override;
    std::unique_ptr<DSP> CloneForPhase() const override;
    int PrewarmSamples() override { return 0; }

    // Control thread: prepares the submodel for the size, then makes it the
    // one the audio thread runs.
    void SetSlimmableSize(double size) override;

    std::size_t GetActiveIndex() const { return _active_index.load(std::memory_order_acquire); }
    std::size_t NumSubmodels() const { return _submodels.size(); }

private:
    static constexpr std::size_t kNoSubmodel = static_cast<std::size_t>(-1);

    // Audio thread: the index to run this block, published as in use.
    std::size_t ClaimActive() QM_NONBLOCKING;

    std::vector<Submodel> _submodels;
    std::atomic<std::size_t> _active_index{0};
    // The submodel the audio thread is running, kNoSubmodel between blocks. A
    // switch never resets the submodel named here.
    std::atomic<std::size_t> _in_use_index{kNoSubmodel};
    std::mutex _mutex;
    int _time_scale = 1;
};

class ContainerConfig : public ModelConfig {
public:
    ContainerConfig(nlohmann::json config_, double expected_sample_rate_)
        : config(std::move(config_)), expected_sample_rate(expected_sample_rate_) {}
    std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;

    nlohmann::json config;
    double expected_sample_rate;
};

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double expected_sample_rate);

}  // namespace nam::container
