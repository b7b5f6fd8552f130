#pragma once

// Runs a mono model on a signal at N times its rate without resampling: N
// copies of the model (phases) each take every N-th sample. The phases of one
// block can run in parallel on worker threads the model owns.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/nam/dsp.h"

namespace nam {

class PolyphaseOversampledDSP : public DSP, public SlimmableModel {
public:
    PolyphaseOversampledDSP(std::vector<std::unique_ptr<DSP>> phases, double expected_sample_rate, int threads);
    ~PolyphaseOversampledDSP() override;
    PolyphaseOversampledDSP(const PolyphaseOversampledDSP&) = delete;
    PolyphaseOversampledDSP& operator=(const PolyphaseOversampledDSP&) = delete;

    void prewarm() override;
    void process(double** input, double** output, int num_frames) QM_NONBLOCKING override;
    void Reset(double sample_rate, int max_buffer_size) override;
    void SetMaxBufferSize(int max_buffer_size) override;
    void SetSlimmableSize(double size) override;

    int NumPhases() const { return static_cast<int>(_phases.size()); }
    int ThreadCount() const { return _thread_count; }

private:
    void SizeBuffers(int max_buffer_size);
    // One run of at most the frames every phase and buffer can take.
    void ProcessChunk(const double* input, double* output, int num_frames) QM_NONBLOCKING;
    void ProcessPhasesOf(int first) QM_NONBLOCKING;
    void WorkerLoop(int worker);
    void StopWorkers();

    std::vector<std::unique_ptr<DSP>> _phases;
    int _thread_count = 1;
    int _phase_cursor = 0;
    std::vector<std::vector<double>> _phase_inputs;
    std::vector<std::vector<double>> _phase_outputs;
    std::vector<int> _phase_frames;
    std::vector<int> _phase_reads;
    std::vector<std::thread> _workers;
    std::atomic<int> _generation{0};
    std::atomic<int> _done_count{0};
    std::atomic<bool> _stop{false};
};

}  // namespace nam
