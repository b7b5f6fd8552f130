/*
 * Runs one of several mono models at a time and lets another thread change which one while audio
 * is being processed. The processing methods claim an index through ClaimActive, run that submodel
 * and then release the claim, while SetSlimmableSize prepares its target under the mutex and
 * publishes the index only afterwards. The two sides coordinate through two atomics, the active
 * index and the in-use index, so the audio path never takes the mutex. ContainerConfig builds the
 * submodels from JSON, and the constructor enforces the ordering that the size search relies on.
 */
#include "engine/nam/container.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/nam/get_dsp.h"

namespace nam::container {

namespace {

// Default stream formatting keeps error messages short: 48000.0 prints as 48000, where
// std::to_string would append six decimals.
std::string FormatRate(double rate) {
    std::ostringstream text;
    text << rate;
    return text.str();
}

}  // namespace

ContainerModel::ContainerModel(std::vector<Submodel> submodels, double expected_sample_rate)
    : DSP(1, 1, expected_sample_rate), _submodels(std::move(submodels)) {
    if (_submodels.empty()) {
        throw std::runtime_error("ContainerModel: no submodels provided");
    }
    for (std::size_t i = 1; i < _submodels.size(); ++i) {
        // The negated comparison rejects NaN and equal bounds as well as descending ones.
        // SetSlimmableSize stops at the first bound above the size, so it depends on this order.
        if (!(_submodels[i].max_value > _submodels[i - 1].max_value)) {
            throw std::runtime_error("ContainerModel: submodels must be sorted by ascending max_value");
        }
    }
    if (!(_submodels.back().max_value >= 1.0)) {
        throw std::runtime_error("ContainerModel: last submodel max_value must be >= 1.0");
    }
    for (const auto& submodel : _submodels) {
        if (!submodel.model || submodel.model->NumInputChannels() != 1 || submodel.model->NumOutputChannels() != 1) {
            throw std::runtime_error(
                "ContainerModel: submodels must be mono models (one input and one output channel)");
        }
        const double e = submodel.model->GetExpectedSampleRate();
        const double c = mExpectedSampleRate;
        // A rate of -1.0 on either side skips the comparison, so only two stated rates that differ
        // are refused.
        if (c != -1.0 && e != -1.0 && e != c) {
            throw std::runtime_error("ContainerModel: submodel sample rate mismatch (expected " + FormatRate(c) +
                                     ", got " + FormatRate(e) + ")");
        }
    }
    // Until a size is set, the submodel with the highest bound runs.
    _active_index.store(_submodels.size() - 1);
}

std::size_t ContainerModel::ClaimActive() QM_NONBLOCKING {
    // Publish the index, then check that no switch moved away from it in the
    // meantime: a switch that saw this thread idle may be preparing the
    // submodel this thread read a moment ago.
    std::size_t index = _active_index.load(std::memory_order_seq_cst);
    while (true) {
        // This store and the load after it need sequential consistency: with weaker ordering the
        // load could take effect first, and this thread and a switch could each miss the other's
        // update.
        _in_use_index.store(index, std::memory_order_seq_cst);
        const std::size_t again = _active_index.load(std::memory_order_seq_cst);
        if (again == index) {
            return index;
        }
        // A switch landed between the two loads. Having read 0 and now found 1, for example, the
        // loop publishes 1 and checks once more.
        index = again;
    }
}

void ContainerModel::process(double** input, double** output, int num_frames) QM_NONBLOCKING {
    // Audio thread: reads one index, takes no lock.
    const std::size_t index = ClaimActive();
    _submodels[index].model->process(input, output, num_frames);
    // Release ordering makes the state this block wrote into the submodel visible to a switch that
    // sees the claim gone and then resets that submodel.
    _in_use_index.store(kNoSubmodel, std::memory_order_release);
}

bool ContainerModel::SupportsStridedProcess() const {
    const std::size_t index = _active_index.load(std::memory_order_acquire);
    return index < _submodels.size() && _submodels[index].model && _submodels[index].model->SupportsStridedProcess();
}

void ContainerModel::process_strided(const double* input, int input_stride, double* output, int output_stride,
                                     int num_frames) QM_NONBLOCKING {
    const std::size_t index = ClaimActive();
    DSP* model = _submodels[index].model.get();
    // Checked again on the claimed submodel, because a switch may have happened since the caller
    // asked SupportsStridedProcess.
    if (!model->SupportsStridedProcess()) {
        // The claim has to be dropped before throwing, or a later switch back to this submodel
        // would wait on it forever.
        _in_use_index.store(kNoSubmodel, std::memory_order_release);
        throw std::runtime_error("ContainerModel active child does not support strided processing.");
    }
    model->process_strided(input, input_stride, output, output_stride, num_frames);
    _in_use_index.store(kNoSubmodel, std::memory_order_release);
}

void ContainerModel::prewarm() {
    _submodels[GetActiveIndex()].model->prewarm();
}

// Resets the active submodel only. The rate is recorded so that SetSlimmableSize can reset any
// other submodel with it at the moment that one is chosen.
void ContainerModel::Reset(double sample_rate, int max_buffer_size) {
    std::lock_guard<std::mutex> lock(_mutex);
    mHasExternalSampleRate = true;
    mExternalSampleRate = sample_rate;
    DSP::SetMaxBufferSize(max_buffer_size);
    _submodels[GetActiveIndex()].model->Reset(sample_rate, max_buffer_size);
}

void ContainerModel::SetTimeScale(int time_scale) {
    std::lock_guard<std::mutex> lock(_mutex);
    _time_scale = std::max(time_scale, 1);
    for (auto& submodel : _submodels) {
        submodel.model->SetTimeScale(_time_scale);
    }
}

// Clones just the submodel that is active at the time of the call; a null result means there was
// none to clone.
std::unique_ptr<DSP> ContainerModel::CloneForPhase() const {
    const std::size_t index = GetActiveIndex();
    if (index >= _submodels.size() || !_submodels[index].model) {
        return nullptr;
    }
    return _submodels[index].model->CloneForPhase();
}

void ContainerModel::SetSlimmableSize(double size) {
    std::size_t chosen = _submodels.size() - 1;
    for (std::size_t i = 0; i < _submodels.size(); ++i) {
        if (_submodels[i].max_value > size) {
            chosen = i;
            break;
        }
    }
    if (chosen == GetActiveIndex()) {
        return;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // Another caller may have made the same switch while this one waited for the mutex; resetting
    // now would disturb the submodel that is running.
    if (chosen == GetActiveIndex()) {
        return;
    }
    // The size may have moved away from this submodel and back within one
    // audio block; wait until the audio thread has left it before resetting it.
    while (_in_use_index.load(std::memory_order_seq_cst) == chosen) {
        std::this_thread::yield();
    }
    DSP& model = *_submodels[chosen].model;
    model.SetTimeScale(_time_scale);
    model.Reset(mHasExternalSampleRate ? mExternalSampleRate : mExpectedSampleRate, mMaxBufferSize);
    // Published last, so the audio thread can only pick up this submodel after its reset is
    // complete.
    _active_index.store(chosen, std::memory_order_seq_cst);
}

// ---------------------------------------------------------------- configuration

std::unique_ptr<DSP> ContainerConfig::create(std::vector<float>, double expected_sample_rate) {
    // Stands in for an absent key or a null config, so both reach the array check below and its
    // error message.
    static const nlohmann::json kNull;
    const nlohmann::json* submodels = &kNull;
    if (config.is_object()) {
        const auto it = config.find("submodels");
        if (it != config.end()) {
            submodels = &*it;
        }
    } else if (!config.is_null()) {
        const nlohmann::json& constConfig = config;
        submodels = &constConfig["submodels"];  // the library's type error
    }
    if (!submodels->is_array() || submodels->empty()) {
        throw std::runtime_error("SlimmableContainer: 'submodels' must be a non-empty array");
    }
    std::vector<Submodel> list;
    list.reserve(submodels->size());
    for (const auto& element : *submodels) {
        Submodel submodel;
        // A missing "max_value" or "model" key makes at() throw, which abandons the whole
        // container.
        submodel.max_value = element.at("max_value").get<double>();
        submodel.model = get_dsp(element.at("model"));
        list.push_back(std::move(submodel));
    }
    return std::make_unique<ContainerModel>(std::move(list), expected_sample_rate);
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double expected_sample_rate) {
    return std::make_unique<ContainerConfig>(config, expected_sample_rate);
}

namespace {
const ConfigParserHelper _register_SlimmableContainer("SlimmableContainer", create_config);
}  // namespace

}  // namespace nam::container
