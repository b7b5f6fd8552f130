/*
 * Deals a mono stream out to several copies of a model, one sample each in turn, and puts their
 * outputs back together in the same order. process cuts a block into runs; ProcessChunk fills the
 * per-phase input buffers, has the phases run on the calling thread and any workers, then
 * interleaves the results. _phase_cursor carries the turn from one run to the next, so block sizes
 * need not be multiples of the phase count. The buffers and frame counts are shared without a
 * lock: _generation hands them to the workers and _done_count hands them back.
 */
#include "engine/nam/polyphase.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace nam {

namespace {
// Per-phase buffers are made for this many frames of the whole stream until
// the model is told its block size, so that no block has to size them.
constexpr int kInitialFrames = 4096;
}  // namespace

PolyphaseOversampledDSP::PolyphaseOversampledDSP(std::vector<std::unique_ptr<DSP>> phases, double expected_sample_rate,
                                                 int threads)
    : DSP(1, 1, expected_sample_rate), _phases(std::move(phases)) {
    if (_phases.size() < 2) {
        throw std::invalid_argument("PolyphaseOversampledDSP requires at least two phases.");
    }
    for (const auto& phase : _phases) {
        if (!phase || phase->NumInputChannels() != 1 || phase->NumOutputChannels() != 1) {
            throw std::invalid_argument("PolyphaseOversampledDSP phases must be non-null mono DSPs.");
        }
    }
    const int n = NumPhases();
    // More threads than phases would leave some with nothing to run. The count includes the thread
    // that calls process, so one fewer worker is started.
    _thread_count = threads < 1 ? 1 : std::min(threads, n);
    _phase_inputs.resize(static_cast<std::size_t>(n));
    _phase_outputs.resize(static_cast<std::size_t>(n));
    _phase_frames.assign(static_cast<std::size_t>(n), 0);
    _phase_reads.assign(static_cast<std::size_t>(n), 0);
    SizeBuffers(kInitialFrames);
    DSP& first = *_phases.front();
    if (first.HasLoudness()) {
        SetLoudness(first.GetLoudness());
    }
    if (first.HasInputLevel()) {
        SetInputLevel(first.GetInputLevel());
    }
    if (first.HasOutputLevel()) {
        SetOutputLevel(first.GetOutputLevel());
    }
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // ends the program, so workers already started are joined here first.
    try {
        for (int w = 0; w + 1 < _thread_count; ++w) {
            _workers.emplace_back([this, w] { WorkerLoop(w); });
        }
    } catch (...) {
        StopWorkers();
        throw;
    }
}

PolyphaseOversampledDSP::~PolyphaseOversampledDSP() {
    StopWorkers();
}

void PolyphaseOversampledDSP::StopWorkers() {
    // Set before the generation moves, so a worker woken by the new count finds the stop flag and
    // returns instead of running phases.
    _stop.store(true);
    _generation.fetch_add(1);
    _generation.notify_all();
    for (auto& worker : _workers) {
        worker.join();
    }
    _workers.clear();
}

void PolyphaseOversampledDSP::SizeBuffers(int max_buffer_size) {
    const int n = NumPhases();
    // The share of a block rounded up, plus one spare frame: 4096 frames over 4 phases give 4099 /
    // 4 + 1 = 1025.
    const std::size_t capacity = static_cast<std::size_t>((std::max(max_buffer_size, 0) + n - 1) / n + 1);
    for (int p = 0; p < n; ++p) {
        _phase_inputs[static_cast<std::size_t>(p)].resize(capacity, 0.0);
        _phase_outputs[static_cast<std::size_t>(p)].resize(capacity, 0.0);
    }
}

void PolyphaseOversampledDSP::SetMaxBufferSize(int max_buffer_size) {
    DSP::SetMaxBufferSize(max_buffer_size);
    SizeBuffers(max_buffer_size);
}

void PolyphaseOversampledDSP::Reset(double sample_rate, int max_buffer_size) {
    mHasExternalSampleRate = true;
    mExternalSampleRate = sample_rate;
    SetMaxBufferSize(max_buffer_size);
    _phase_cursor = 0;
    const int n = NumPhases();
    for (auto& phase : _phases) {
        // Each phase sees every n-th sample, so it runs at the n-th part of the rate; its frame
        // limit follows the same formula as SizeBuffers.
        phase->Reset(sample_rate / n, (max_buffer_size + n - 1) / n + 1);
        phase->prewarm();
    }
}

void PolyphaseOversampledDSP::prewarm() {
    for (auto& phase : _phases) {
        phase->prewarm();
    }
}

void PolyphaseOversampledDSP::SetSlimmableSize(double size) {
    for (auto& phase : _phases) {
        if (auto* slimmable = dynamic_cast<SlimmableModel*>(phase.get())) {
            slimmable->SetSlimmableSize(size);
        }
    }
}

// Takes every _thread_count-th phase from first on, so no two threads share a phase. With 4 phases
// and 3 threads the caller runs 0 and 3, the workers 1 and 2.
void PolyphaseOversampledDSP::ProcessPhasesOf(int first) QM_NONBLOCKING {
    for (int p = first; p < NumPhases(); p += _thread_count) {
        const auto index = static_cast<std::size_t>(p);
        // A run shorter than the phase count leaves some phases without a frame.
        if (_phase_frames[index] > 0) {
            double* in = _phase_inputs[index].data();
            double* out = _phase_outputs[index].data();
            _phases[index]->process(&in, &out, _phase_frames[index]);
        }
    }
}

void PolyphaseOversampledDSP::WorkerLoop(int worker) {
    int handled = 0;
    while (true) {
        _generation.wait(handled);
        const int generation = _generation.load();
        if (_stop.load()) {
            return;
        }
        if (generation == handled) {
            continue;
        }
        handled = generation;
        ProcessPhasesOf(worker + 1);
        // Counted only after the outputs are written, since the caller reads them once all workers
        // have reported.
        _done_count.fetch_add(1);
    }
}

void PolyphaseOversampledDSP::ProcessChunk(const double* input, double* output, int num_frames) QM_NONBLOCKING {
    const int n = NumPhases();
    std::fill(_phase_frames.begin(), _phase_frames.end(), 0);
    int p = _phase_cursor;
    for (int k = 0; k < num_frames; ++k) {
        const auto index = static_cast<std::size_t>(p);
        // With 4 phases, the cursor at 3 and 5 frames, the samples go to phases 3, 0, 1, 2, 3 and
        // the cursor ends at (3 + 5) % 4 = 0.
        _phase_inputs[index][static_cast<std::size_t>(_phase_frames[index]++)] = input[k];
        p = p + 1 == n ? 0 : p + 1;
    }
    if (_thread_count == 1) {
        ProcessPhasesOf(0);
    } else {
        // Cleared before the generation moves: a quick worker's count could otherwise be wiped,
        // and the wait below would never end.
        _done_count.store(0);
        _generation.fetch_add(1);
        {
            QM_RTSAN_ALLOW("polyphase: waking the phase workers, never waits");
            _generation.notify_all();
        }
        ProcessPhasesOf(0);
        // Spin for the workers, yielding the processor between checks.
        const int workers = _thread_count - 1;
        while (_done_count.load() < workers) {
            for (int i = 0; i < 16384 && _done_count.load() < workers; ++i) {
                QM_RTSAN_ALLOW("polyphase: yield while the phase workers finish");
                std::this_thread::yield();
            }
            if (_done_count.load() < workers) {
                QM_RTSAN_ALLOW("polyphase: yield while the phase workers finish");
                std::this_thread::yield();
            }
        }
    }
    std::fill(_phase_reads.begin(), _phase_reads.end(), 0);
    // Starts from the same cursor as the dealing loop, so each output frame comes from the phase
    // that took its input.
    p = _phase_cursor;
    for (int k = 0; k < num_frames; ++k) {
        const auto index = static_cast<std::size_t>(p);
        output[k] = _phase_outputs[index][static_cast<std::size_t>(_phase_reads[index]++)];
        p = p + 1 == n ? 0 : p + 1;
    }
    _phase_cursor = (_phase_cursor + num_frames) % n;
}

void PolyphaseOversampledDSP::process(double** input, double** output, int num_frames) QM_NONBLOCKING {
    // Audio thread: a block is cut into runs that give no phase more frames
    // than its buffers, or the phase itself, were prepared for.
    if (num_frames < 1) {
        return;
    }
    int perPhase = static_cast<int>(_phase_inputs.front().size());
    for (const auto& phase : _phases) {
        // A phase that reports 0 sets no limit here.
        if (phase->GetMaxBufferSize() > 0) {
            perPhase = std::min(perPhase, phase->GetMaxBufferSize());
        }
    }
    const int chunk = std::max(perPhase, 1) * NumPhases();
    for (int start = 0; start < num_frames; start += chunk) {
        ProcessChunk(input[0] + start, output[0] + start, std::min(chunk, num_frames - start));
    }
}

}  // namespace nam
