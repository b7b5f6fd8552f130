// Block processing of the resampling container: the Lanczos mode, the two
// cascade paths and their half-band and IIR stages, and the optional profile.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/effects/neural/ResamplingContainer.h"

namespace dsp {

namespace {

// Coefficients of the two branches of one half-band filter. All values lie between 0 and 1, which
// keeps each first-order section stable. The upsampler sends A to the even outputs and B to the
// odd ones, and the decimator pairs them the other way round, so the two arrays cannot be swapped
// in one place alone.
constexpr float kAllpassA[6] = {0.036681503f, 0.27463177f, 0.561099f, 0.76974183f, 0.8922608f, 0.96209455f};
constexpr float kAllpassB[6] = {0.13654763f, 0.42313862f, 0.67754006f, 0.83988965f, 0.931542f, 0.9878164f};

// The isfinite test is needed because a NaN compares false against 1e12 and would pass the second
// test.
inline bool Runaway(double v) {
    return !std::isfinite(v) || std::fabs(v) > 1e12;
}

// Six first-order allpass sections in series (each y = x1 + c·(x − y1)).
inline float AllpassBranch(float x, const float* c, ResamplingContainer::OnePoleAllpassState* s) {
    for (int i = 0; i < 6; ++i) {
        // With c = 0.5, cleared state and a constant input of 1, the outputs run 0.5, 1.25, 0.875
        // and settle at 1. The gain for a constant signal is therefore 1, which the scaling of
        // both IIR directions relies on.
        const float y = s[i].x1 + c[i] * (x - s[i].y1);
        // The state must take this section's own input before x is overwritten with the output
        // that feeds the next section.
        s[i].x1 = x;
        s[i].y1 = y;
        x = y;
    }
    return x;
}

// A biquad cascade in transposed direct form II; a runaway section output
// zeroes the whole cascade and gives 0.
inline double RunCascade(double x, const ResamplingContainer::Section* sections, ResamplingContainer::BiquadState* st,
                         std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const double y = st[i].Process(sections[i], x);
        // A NaN or infinity left in recursive state would come back in each later sample, so the
        // state is cleared rather than just the output. All sections are cleared because the
        // earlier ones produced the value that ran away.
        if (Runaway(y)) {
            for (std::size_t k = 0; k < count; ++k) st[k] = {};
            return 0.0;
        }
        x = y;
    }
    return x;
}

// ---- Profiling ---------------------------------------------------------------
//
// The audio thread only adds to atomics and, every 128th block, leaves a
// snapshot in a single slot; a writer thread started by Reset formats it and
// writes it to the standard error stream and the log files, so no file is
// opened on the audio thread. Log files are opened without following links.

struct ProfileSnapshot {
    // Selects the report layout in Format. The linear layout uses the frame counters, the other
    // one uses nFrames, up, stages and preSections.
    bool linear = false;
    bool cleanFused = false;
    std::uint64_t blocks = 0;
    int nFrames = 0;
    int up = 0;
    int stages = 0;
    std::size_t preSections = 0;
    // Running sums in milliseconds over all blocks counted so far, not the times of one block;
    // Format divides them by blocks.
    double totalMs = 0, upMs = 0, modelMs = 0, downMs = 0;
    std::uint64_t inputFrames = 0, upsampledFrames = 0;
    std::string dir;
};

class ProfileWriter {
public:
    // The static is built on the first call. Calling Start before audio runs means that Offer
    // finds it already built.
    static ProfileWriter& Instance() {
        static ProfileWriter writer;
        return writer;
    }

    // Off the audio thread: starts the writer once and records the log folder.
    void Start(const std::string& dir) {
        // Guards mDir against the copy made in Run, and keeps two callers from both starting a
        // thread. A later call with another folder redirects the reports that follow.
        std::lock_guard<std::mutex> lock(mMutex);
        mDir = dir;
        if (!mThread.joinable()) mThread = std::thread([this] { Run(); });
    }

    // Audio thread: a non-blocking hand-over; a snapshot is dropped when the
    // previous one was not written yet.
    void Offer(const ProfileSnapshot& s) noexcept {
        // mState is 0 when the slot is free, 1 while Offer fills it and 2 when it is ready to
        // read. The acquire here pairs with the release store of 0 in Run, so the writer has
        // finished copying the slot before it is overwritten.
        int expected = 0;
        if (!mState.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
        // Copied field by field without dir, since assigning a string could allocate on the audio
        // thread. The writer takes the folder from mDir instead.
        mSlot.linear = s.linear;
        mSlot.cleanFused = s.cleanFused;
        mSlot.blocks = s.blocks;
        mSlot.nFrames = s.nFrames;
        mSlot.up = s.up;
        mSlot.stages = s.stages;
        mSlot.preSections = s.preSections;
        mSlot.totalMs = s.totalMs;
        mSlot.upMs = s.upMs;
        mSlot.modelMs = s.modelMs;
        mSlot.downMs = s.downMs;
        mSlot.inputFrames = s.inputFrames;
        mSlot.upsampledFrames = s.upsampledFrames;
        // The release makes all the fields above visible to the writer once it reads 2.
        mState.store(2, std::memory_order_release);
    }

    ~ProfileWriter() {
        {
            // The inner scope releases the mutex before the join below. Run has to take it again
            // to leave its wait, so joining while holding it would deadlock.
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mWake.notify_all();
        // Destroying a std::thread that is still joinable ends the process, so the writer is
        // joined here; this may wait for a report being written.
        if (mThread.joinable()) mThread.join();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mStop) {
            // Offer does not notify, so the 50 ms timeout is what finds a new snapshot. The
            // notification from the destructor just shortens the wait at shutdown.
            mWake.wait_for(lock, std::chrono::milliseconds(50));
            if (mState.load(std::memory_order_acquire) != 2) continue;
            // The slot is copied and freed before any formatting or file access, so the audio
            // thread can hand over the next snapshot while this one is still being written.
            ProfileSnapshot s = mSlot;
            mState.store(0, std::memory_order_release);
            const std::string dir = mDir;
            // Writing without the mutex keeps Start and the destructor from waiting on slow file
            // access for the lock. The folder was copied above for the same reason.
            lock.unlock();
            Write(Format(s), dir);
            lock.lock();
        }
    }

    static std::string Format(const ProfileSnapshot& s) {
        std::ostringstream line;
        // At least 1, because the block number is taken after counting the current block, so the
        // divisions by n below are defined.
        const double n = static_cast<double>(s.blocks);
        if (s.linear) {
            // The small floor avoids a division by zero. With totals of 10 ms overall, 2 up, 5
            // model and 2 down, the line shows 20%, 50%, 20% and 10% other.
            const double T = std::max(s.totalMs, 1e-6);
            // The measured ratio of render frames to host frames: 512 render frames for 64 host
            // frames give 8. It is 0 when no input was counted.
            const double avgOS =
                s.inputFrames > 0 ? static_cast<double>(s.upsampledFrames) / static_cast<double>(s.inputFrames) : 0.0;
            line << "[NAM Resampler Profile] blocks=" << s.blocks << " avgOS=" << avgOS << " total_ms/block=" << T / n
                 << " up=" << 100.0 * s.upMs / T << "%"
                 << " model=" << 100.0 * s.modelMs / T << "%"
                 << " down=" << 100.0 * s.downMs / T << "%"
                 << " other=" << 100.0 * std::max(T - s.downMs - (s.upMs + s.modelMs), 0.0) / T << "%\n";
        } else {
            const double D = std::max(s.totalMs, 1.0);
            line << "[NAM Resampler Profile]"
                 << " mode="
                 << (s.cleanFused ? "MinimumPhaseIIR_CLEAN_FUSED_FALLBACK" : "MinimumPhaseIIR_TRUE_POLYPHASE")
                 << " blocks=" << s.blocks << " nFrames=" << s.nFrames << " upsampledFrames=" << s.up
                 << " stages=" << s.stages << " preIIRSections=" << s.preSections << " total_ms/block=" << s.totalMs / n
                 << " up_ms/block=" << s.upMs / n << " model_ms/block=" << s.modelMs / n
                 << " down_ms/block=" << s.downMs / n << " up=" << 100.0 * s.upMs / D << "%"
                 << " model=" << 100.0 * s.modelMs / D << "%"
                 << " down=" << 100.0 * s.downMs / D << "%\n";
        }
        return line.str();
    }

    static void Append(const std::string& path, const std::string& text) {
        // O_APPEND puts each report at the end of the file even if another process writes to it as
        // well. O_NOFOLLOW makes the open fail when the last part of the path is a link; links in
        // the folders before it are still followed.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        // A log that cannot be opened is skipped silently, since the same text has already gone to
        // the standard error stream.
        if (fd < 0) return;
        const ssize_t written = ::write(fd, text.data(), text.size());
        (void)written;
        ::close(fd);
    }

    static void Write(const std::string& text, const std::string& dir) {
        std::cerr << text << std::flush;
        static const char* kName = "NAM-Oversampler-resampler-profile.log";
        // The report goes to the recorded folder when there is one, and also to the current
        // working directory through the bare file name.
        if (!dir.empty()) Append(dir + "/" + kName, text);
        Append(kName, text);
    }

    // Guards mDir, mStop and the start of mThread. The audio thread does not take it; the slot is
    // handed over through mState alone.
    std::mutex mMutex;
    std::condition_variable mWake;
    std::thread mThread;
    bool mStop = false;
    std::string mDir;
    std::atomic<int> mState{0};
    // Plain data owned by one side at a time: by Offer while mState is 1, by Run while it is 2.
    ProfileSnapshot mSlot;
};

using Clock = std::chrono::steady_clock;
inline std::int64_t Ns(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

// Sums shared by all containers in the process and never reset, so the reported averages cover the
// whole run. Each counter is atomic by itself but the group is not, so a snapshot may include part
// of a block that another thread is adding.
struct ProfileTotals {
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::int64_t> totalNs{0}, upNs{0}, modelNs{0}, downNs{0};
    std::atomic<std::uint64_t> inputFrames{0}, upsampledFrames{0};
};

ProfileTotals& LinearTotals() {
    static ProfileTotals totals;
    return totals;
}
ProfileTotals& MinimumPhaseTotals() {
    static ProfileTotals totals;
    return totals;
}

}  // namespace

// Gives code outside this file a way to reach the writer, which lives in the unnamed namespace.
void StartResamplerProfileWriter(const std::string& dir) {
    ProfileWriter::Instance().Start(dir);
}

// ---- Block driver ---------------------------------------------------------------

void ResamplingContainer::ProcessBlock(double** inputs, double** outputs, int nFrames, const RenderCallback& callback) {
    // Returns before touching the outputs, so they keep their old contents. Channel 0 is the one
    // checked because the processing paths below read and write that channel alone.
    if (nFrames <= 0 || inputs == nullptr || outputs == nullptr || inputs[0] == nullptr || outputs[0] == nullptr)
        return;
    // The minimum-phase setting wins when both cascade flags are set.
    if (mMinimumPhaseCascade)
        ProcessBlockRealtimeIIRHalfBand(inputs, outputs, nFrames, callback);
    else if (mCascade)
        ProcessBlockLinearCascadedFIR(inputs, outputs, nFrames, callback);
    else
        ProcessBlockLanczos(inputs, outputs, nFrames, callback);
}

// Filters channel 0 ahead of upsampling. The caller's buffer is not modified: without sections its
// own pointers are returned, otherwise the result goes into mInputBuffer. Callers must use the
// returned pointers.
double** ResamplingContainer::PrepareUpsamplerInput(double** inputs, int nFrames) {
    if (mInputAntiImageSections.empty()) return inputs;
    if (mInputAntiImageStates.size() < mInputAntiImageSections.size())
        mInputAntiImageStates.assign(mInputAntiImageSections.size(), BiquadState{});
    // The loop below writes without bounds checks, so a longer block has to stop here.
    if (nFrames > static_cast<int>(mInputBuffer.size()))
        throw std::runtime_error("ResamplingContainer got a block longer than the block size given to Reset.");
    const double* in = inputs[0];
    double* out = mInputBuffer.data();
    for (int i = 0; i < nFrames; ++i)
        out[i] = RunCascade(in[i], mInputAntiImageSections.data(), mInputAntiImageStates.data(),
                            mInputAntiImageSections.size());
    return mInputPointers;
}

// The biquad sections take priority over the FIR, and with neither the samples are copied. In the
// FIR case in and out must not overlap, since earlier inputs are still read after their outputs
// were written.
void ResamplingContainer::FilterRenderOutput(const double* in, double* out, int n) {
    if (!mAntiAliasIIRSections.empty()) {
        for (int i = 0; i < n; ++i)
            out[i] = RunCascade(in[i], mAntiAliasIIRSections.data(), mAntiAliasIIRStates.data(),
                                mAntiAliasIIRSections.size());
        return;
    }
    const int T = static_cast<int>(mAntiAliasFIR.size());
    if (T == 0) {
        std::copy(in, in + n, out);
        return;
    }
    const double* h = mAntiAliasFIR.data();
    const double* hist = mAntiAliasFIRHistory.data();
    // The history holds the last H inputs of earlier calls, oldest first, so its last entry is the
    // sample just before in[0].
    const int H = T - 1;
    for (int m = 0; m < n; ++m) {
        double acc = 0.0;
        const int direct = std::min(m, H);
        for (int k = 0; k <= direct; ++k) acc += h[k] * in[m - k];
        // With T = 4 and m = 1, taps 0 and 1 read in[1] and in[0], while taps 2 and 3 read hist[2]
        // and hist[1], the two newest old samples.
        for (int k = direct + 1; k < T; ++k) acc += h[k] * hist[H + (m - k)];
        out[m] = acc;
    }
    double* history = mAntiAliasFIRHistory.data();
    // A long block replaces the whole history with its last H samples. A short one shifts the old
    // entries down by n and appends itself: with H = 3 and n = 2, hist[2] moves to hist[0] and the
    // new samples fill hist[1] and hist[2].
    if (n >= H) {
        std::copy(in + (n - H), in + n, history);
    } else {
        std::copy(history + n, history + H, history);
        std::copy(in, in + n, history + (H - n));
    }
}

// Keeps the sample at phase 0 of each period of mRatio. The phase carries over between calls: with
// ratio 4 and a start at phase 0, ten samples keep indices 0, 4 and 8 and leave phase 2, so the
// next call first keeps its index 2. The caller must zero mDecimatedCount at the start of a host
// block.
void ResamplingContainer::DecimateBlock(const double* render, int count, double** outputs, int maxOutputs) {
    for (int i = 0; i < count; ++i) {
        if (mDecimatePhase == 0 && outputs != nullptr &&
            mDecimatedCount < static_cast<std::size_t>(std::max(maxOutputs, 0))) {
            outputs[0][mDecimatedCount] = render[i];
            ++mDecimatedCount;
        }
        // The phase advances for samples that found no room too, so a full output does not shift
        // which later samples are kept.
        if (++mDecimatePhase >= mRatio) mDecimatePhase = 0;
    }
}

void ResamplingContainer::ProcessBlockLanczos(double** inputs, double** outputs, int nFrames,
                                              const RenderCallback& callback) {
    double** conditioned = PrepareUpsamplerInput(inputs, nFrames);
    mUpResampler->PushInput(conditioned[0], nFrames);
    mDecimatedCount = 0;
    // Never pop more than the render buffers hold (a block longer than prepared).
    const double wanted = std::ceil(nFrames / mDownRatio);
    // The comparison is made in double before the cast, so a very large quotient never reaches the
    // conversion to int. For 256 frames and a mDownRatio of 0.25 the limit is 1024, if the render
    // buffers hold that many.
    int limit = wanted < mMaxRenderBlock ? static_cast<int>(wanted) : mMaxRenderBlock;
    // An integer ratio takes from the up resampler only the render samples
    // that make this block's outputs (and end a decimation period): whatever
    // more it holds stays there for the next block instead of being decimated
    // into no output, which would lose a sample and shorten the delay.
    int budget = INT_MAX;
    // With ratio 4 and 64 frames the budget is 256 at phase 0. At phase 1 it is 259: three samples
    // finish the open period without an output and the other 256 give exactly 64 outputs.
    if (mIntegerRatio) budget = mRatio * std::max(nFrames, 0) + (mDecimatePhase > 0 ? mRatio - mDecimatePhase : 0);
    std::size_t produced = 0;
    // Runs while the up resampler can deliver a sample without more input. The callback may thus
    // run several times in one host block, with different lengths, or not at all.
    while (limit > 0 && budget > 0 && mUpResampler->InputSamplesRequiredFor(1) == 0) {
        const int popped = mUpResampler->PopOutput(mRenderInputPointers[0], std::min(limit, budget));
        budget -= popped;
        if (popped > limit)
            throw std::runtime_error("Got more encapsulated samples than the encapsulated DSP is prepared to handle!");
        callback(mRenderInputPointers, mRenderOutputPointers, popped);
        // An integer ratio is reduced by dropping samples in DecimateBlock. Any other ratio goes
        // through mDownResampler, which must therefore exist whenever mIntegerRatio is false; the
        // pushes and the pop do not check it.
        if (mIntegerRatio) {
            if (mAntiAliasActive) {
                FilterRenderOutput(mRenderOutputPointers[0], mFilteredPointers[0], popped);
                DecimateBlock(mFilteredPointers[0], popped, outputs, nFrames);
            } else {
                DecimateBlock(mRenderOutputPointers[0], popped, outputs, nFrames);
            }
        } else if (mAntiAliasActive) {
            FilterRenderOutput(mRenderOutputPointers[0], mFilteredPointers[0], popped);
            mDownResampler->PushInput(mFilteredPointers[0], popped);
        } else {
            mDownResampler->PushInput(mRenderOutputPointers[0], popped);
        }
    }
    if (mIntegerRatio)
        produced = mDecimatedCount;
    else
        produced = static_cast<std::size_t>(mDownResampler->PopOutput(outputs[0], nFrames));
    if (produced < static_cast<std::size_t>(nFrames)) {
        // Shortfall: the block is padded with its last sample (silence when none).
        const double last = produced > 0 ? outputs[0][produced - 1] : 0.0;
        std::fill(outputs[0] + produced, outputs[0] + nFrames, last);
    }
    mUpResampler->RenormalizePhases();
    if (mDownResampler) mDownResampler->RenormalizePhases();
}

void ResamplingContainer::ProcessBlockRealtimeIIRHalfBand(double** inputs, double** outputs, int nFrames,
                                                          const RenderCallback& callback) {
    // t1 to t2 covers the input filter and the upsampler, t3 to t4 the callback, and t5 to t6 the
    // decimator. Buffer setup and padding fall outside these spans and count in the total alone.
    Clock::time_point t0, t1, t2, t3, t4, t5, t6, t7;
    if (mProfileEnabled) t0 = Clock::now();
    // Each stage owns six consecutive states per branch, so stage k starts at index 6 * k.
    if (mIIRHalfBandStatesA.empty() || mIIRHalfBandStatesB.empty()) {
        mIIRHalfBandStatesA.assign(6 * static_cast<std::size_t>(std::max(mStages, 0)), OnePoleAllpassState{});
        mIIRHalfBandStatesB.assign(6 * static_cast<std::size_t>(std::max(mStages, 0)), OnePoleAllpassState{});
    }
    if (!mCleanFusedIIR && (mPolyphaseDecimatorStatesA.empty() || mPolyphaseDecimatorStatesB.empty()))
        EnsureIIRPolyphaseDecimatorState();
    if (mInputAntiImageSections.empty()) DesignUpsamplingInputAntiImageFilter();
    mDecimatedCount = 0;
    if (mProfileEnabled) t1 = Clock::now();
    const int up = CascadedIIRHalfBandUpsampleBlock(PrepareUpsamplerInput(inputs, nFrames), nFrames,
                                                    mRenderInputPointers, mMaxRenderBlock);
    if (mProfileEnabled) t2 = Clock::now();
    if (up > mMaxRenderBlock)
        throw std::runtime_error("Realtime IIR upsampler produced more samples than the model buffer can hold.");
    if (mProfileEnabled) t3 = Clock::now();
    callback(mRenderInputPointers, mRenderOutputPointers, up);
    if (mProfileEnabled) t4 = t5 = Clock::now();
    // The two decimators keep separate state: one filters pairs of samples with the allpass
    // branches, the other runs a biquad cascade at the full rate of each stage.
    if (mCleanFusedIIR)
        CascadedMinimumPhaseIIRFusedDecimateBlock(mRenderOutputPointers, up, outputs, nFrames);
    else
        CascadedMinimumPhaseIIRTruePolyphaseDecimateBlock(mRenderOutputPointers, up, outputs, nFrames);
    if (mProfileEnabled) t6 = Clock::now();
    if (mDecimatedCount < static_cast<std::size_t>(nFrames)) {
        const double last = mDecimatedCount > 0 ? outputs[0][mDecimatedCount - 1] : 0.0;
        std::fill(outputs[0] + mDecimatedCount, outputs[0] + nFrames, last);
    }
    if (!mProfileEnabled) return;
    t7 = Clock::now();
    ProfileTotals& totals = MinimumPhaseTotals();
    totals.totalNs += Ns(t0, t7);
    totals.upNs += Ns(t1, t2);
    totals.modelNs += Ns(t3, t4);
    totals.downNs += Ns(t5, t6);
    // fetch_add returns the old count, so adding 1 gives this block its own number even when
    // several containers share the totals. The first block reports at once, later ones at 128, 256
    // and so on.
    const std::uint64_t N = totals.blocks.fetch_add(1) + 1;
    if (N == 1 || N % 128 == 0) {
        ProfileSnapshot s;
        s.cleanFused = mCleanFusedIIR;
        s.blocks = N;
        s.nFrames = nFrames;
        s.up = up;
        s.stages = mStages;
        s.preSections = mInputAntiImageSections.size();
        s.totalMs = static_cast<double>(totals.totalNs.load()) * 1e-6;
        s.upMs = static_cast<double>(totals.upNs.load()) * 1e-6;
        s.modelMs = static_cast<double>(totals.modelNs.load()) * 1e-6;
        s.downMs = static_cast<double>(totals.downNs.load()) * 1e-6;
        ProfileWriter::Instance().Offer(s);
    }
}

void ResamplingContainer::ProcessBlockLinearCascadedFIR(double** inputs, double** outputs, int nFrames,
                                                        const RenderCallback& callback) {
    Clock::time_point t0, t1, t2, t3, t4, t5, t6, t7;
    if (mProfileEnabled) t0 = Clock::now();
    mDecimatedCount = 0;
    if (mProfileEnabled) t1 = Clock::now();
    double** x = PrepareUpsamplerInput(inputs, nFrames);
    const int S = mStages;
    int up = 0;
    // A single stage goes straight from the host's doubles to the render buffer. With more stages
    // the first reads double, the ones between work on float buffers and the last writes double.
    // Three stages turn 64 frames into 128 and 256 in the stage buffers and 512 in the render
    // buffer.
    if (S == 1) {
        up = HalfBandInterpolateBy2Stage<double, double>(0, x[0], nFrames, mRenderInputPointers[0], mMaxRenderBlock);
    } else if (S >= 2) {
        int count = nFrames;
        for (int k = 0; k <= S - 2; ++k) {
            const int capacity = 2 * count;
            if (static_cast<int>(mUpStageBuffers[static_cast<std::size_t>(k)].size()) < capacity)
                throw std::runtime_error("Preallocated cascaded FIR interpolation buffer is too small.");
            float* out = mUpStageBuffers[static_cast<std::size_t>(k)].data();
            if (k == 0)
                count = HalfBandInterpolateBy2Stage<double, float>(0, x[0], count, out, capacity);
            else
                count = HalfBandInterpolateBy2Stage<float, float>(
                    k, mUpStageBuffers[static_cast<std::size_t>(k - 1)].data(), count, out, capacity);
        }
        up = HalfBandInterpolateBy2Stage<float, double>(S - 1, mUpStageBuffers[static_cast<std::size_t>(S - 2)].data(),
                                                        count, mRenderInputPointers[0], mMaxRenderBlock);
    }
    if (mProfileEnabled) t2 = Clock::now();
    if (up > mMaxRenderBlock)
        throw std::runtime_error("Cascaded half-band upsampler produced more samples than the model buffer can hold.");
    if (mProfileEnabled) t3 = Clock::now();
    callback(mRenderInputPointers, mRenderOutputPointers, up);
    if (mProfileEnabled) t4 = t5 = Clock::now();
    CascadedHalfBandDecimateBlock(mRenderOutputPointers, up, outputs, nFrames);
    if (mProfileEnabled) t6 = Clock::now();
    if (mDecimatedCount < static_cast<std::size_t>(nFrames)) {
        // Cannot happen when the block fits the configuration; kept silent on
        // the audio thread and padded with the last sample.
        const double last = mDecimatedCount > 0 ? outputs[0][mDecimatedCount - 1] : 0.0;
        std::fill(outputs[0] + mDecimatedCount, outputs[0] + nFrames, last);
    }
    if (!mProfileEnabled) return;
    t7 = Clock::now();
    ProfileTotals& totals = LinearTotals();
    // The input filter ran before the stages but after t1, so its time counts as upsampling.
    totals.upNs += Ns(t1, t2);
    totals.modelNs += Ns(t3, t4);
    totals.downNs += Ns(t5, t6);
    totals.totalNs += Ns(t0, t7);
    totals.inputFrames += static_cast<std::uint64_t>(std::max(nFrames, 0));
    totals.upsampledFrames += static_cast<std::uint64_t>(up);
    const std::uint64_t N = totals.blocks.fetch_add(1) + 1;
    if (N == 1 || N % 128 == 0) {
        ProfileSnapshot s;
        s.linear = true;
        s.blocks = N;
        // Held to at least one nanosecond so that the total is never zero in the report.
        s.totalMs = static_cast<double>(std::max<std::int64_t>(totals.totalNs.load(), 1)) * 1e-6;
        s.upMs = static_cast<double>(totals.upNs.load()) * 1e-6;
        s.modelMs = static_cast<double>(totals.modelNs.load()) * 1e-6;
        s.downMs = static_cast<double>(totals.downNs.load()) * 1e-6;
        s.inputFrames = totals.inputFrames.load();
        s.upsampledFrames = totals.upsampledFrames.load();
        ProfileWriter::Instance().Offer(s);
    }
}

// ---- IIR stages -----------------------------------------------------------------

int ResamplingContainer::CascadedIIRHalfBandUpsampleBlock(double** input, int n, double** output, int capacity) {
    const int S = mStages;
    if (S < 1) return 0;
    // One body for all stages: readAt and write hide whether the data is float or double. Each
    // input sample runs once through both branches and gives two outputs.
    auto stage = [this](int k, auto readAt, int count, auto write, int writable) {
        OnePoleAllpassState* a = mIIRHalfBandStatesA.data() + 6 * k;
        OnePoleAllpassState* b = mIIRHalfBandStatesB.data() + 6 * k;
        for (int i = 0; i < count; ++i) {
            double x = readAt(i);
            // Checking the input also catches a bad output of the stage before, since that becomes
            // this stage's input. Both branches are cleared so that they restart from the same
            // silence.
            if (Runaway(x)) {
                std::fill(a, a + 6, OnePoleAllpassState{});
                std::fill(b, b + 6, OnePoleAllpassState{});
                x = 0.0;
            }
            const float xf = static_cast<float>(x);
            const float ya = AllpassBranch(xf, kAllpassA, a);
            const float yb = AllpassBranch(xf, kAllpassB, b);
            // Branch A gives the even output and branch B the odd one. Both have a gain of 1 for a
            // constant signal, so the factor 2 of the FIR stages is not needed here. The states
            // advance even when a write is cut off by the capacity.
            if (2 * i < writable) write(2 * i, ya);
            if (2 * i + 1 < writable) write(2 * i + 1, yb);
        }
    };
    const double* in = input[0];
    double* out = output[0];
    if (S == 1) {
        const int count = std::min(2 * n, capacity);
        stage(
            0, [in](int i) { return in[i]; }, n, [out](int j, float v) { out[j] = v; }, count);
        return count;
    }
    int count = n;
    for (int k = 0; k <= S - 2; ++k) {
        // The polyphase decimator reuses these buffers later in the same block, with the sizes in
        // reverse order. For three stages and 64 frames, buffer 0 holds 128 samples here and 256
        // there, so it must be sized for the larger use.
        auto& buffer = mIIRStageBuffersFloat[static_cast<std::size_t>(k)];
        if (static_cast<int>(buffer.size()) < 2 * count)
            throw std::runtime_error("Preallocated float IIR interpolation buffer is too small.");
        float* dst = buffer.data();
        if (k == 0) {
            stage(
                0, [in](int i) { return in[i]; }, count, [dst](int j, float v) { dst[j] = v; }, 2 * count);
        } else {
            const float* src = mIIRStageBuffersFloat[static_cast<std::size_t>(k - 1)].data();
            stage(
                k, [src](int i) { return static_cast<double>(src[i]); }, count, [dst](int j, float v) { dst[j] = v; },
                2 * count);
        }
        count *= 2;
    }
    const float* src = mIIRStageBuffersFloat[static_cast<std::size_t>(S - 2)].data();
    const int total = std::min(2 * count, capacity);
    stage(
        S - 1, [src](int i) { return static_cast<double>(src[i]); }, count, [out](int j, float v) { out[j] = v; },
        total);
    return total;
}

void ResamplingContainer::CascadedMinimumPhaseIIRTruePolyphaseDecimateBlock(double** render, int n, double** output,
                                                                            int limit) {
    const int S = mStages;
    if (S < 1) return;
    if (mPolyphaseDecimatorStatesA.empty() || mPolyphaseDecimatorStatesB.empty()) EnsureIIRPolyphaseDecimatorState();
    if (static_cast<int>(mIIRStageBuffersFloat.size()) < S)
        throw std::runtime_error("Float IIR decimation buffers were not preallocated.");
    // Turns two neighbouring samples into one without computing the output that would be thrown
    // away. The later sample x1 takes branch A and the earlier x0 takes branch B, which gives the
    // same half-band response as the upsampler.
    auto pair = [this](int k, float x0, float x1) {
        OnePoleAllpassState* a = mPolyphaseDecimatorStatesA.data() + 6 * k;
        OnePoleAllpassState* b = mPolyphaseDecimatorStatesB.data() + 6 * k;
        const float ya = AllpassBranch(x0, kAllpassB, a);
        const float yb = AllpassBranch(x1, kAllpassA, b);
        // Both branches settle at the input level for a constant signal, so half their sum keeps
        // that level.
        float y = 0.5f * (ya + yb);
        if (Runaway(y)) {
            std::fill(a, a + 6, OnePoleAllpassState{});
            std::fill(b, b + 6, OnePoleAllpassState{});
            y = 0.0f;
        }
        return y;
    };
    const double* in = render[0];
    int count = n;
    const float* fin = nullptr;
    for (int k = 0; k <= S - 2; ++k) {
        auto& buffer = mIIRStageBuffersFloat[static_cast<std::size_t>(k)];
        if (static_cast<int>(buffer.size()) < count / 2 + 2)
            throw std::runtime_error("Preallocated float IIR decimation buffer is too small.");
        float* dst = buffer.data();
        // No parity is kept between blocks here, so a last unpaired sample is not carried over.
        // The count should be divisible by two at each stage, as it is when the upsampler doubled
        // the block without being cut by its capacity.
        const int pairs = count >= 2 ? count / 2 : 0;
        for (int i = 0; i < pairs; ++i) {
            const float x0 = k == 0 ? static_cast<float>(in[2 * i]) : fin[2 * i];
            const float x1 = k == 0 ? static_cast<float>(in[2 * i + 1]) : fin[2 * i + 1];
            dst[i] = pair(k, x0, x1);
        }
        fin = dst;
        count = pairs;
    }
    const std::size_t cap = static_cast<std::size_t>(std::max(limit, 0));
    for (int i = 0; 2 * i + 1 < count; ++i) {
        // Stops before the filters run, so samples beyond the host block change neither the last
        // stage nor the output filter.
        if (mDecimatedCount >= cap) break;
        const float x0 = S == 1 ? static_cast<float>(in[2 * i]) : fin[2 * i];
        const float x1 = S == 1 ? static_cast<float>(in[2 * i + 1]) : fin[2 * i + 1];
        double y = pair(S - 1, x0, x1);
        // Runs at the host rate, once for each stored sample, after the last halving.
        y = ProcessMinimumPhaseOutputModelStrictIIRGuardSample(0, y);
        output[0][mDecimatedCount++] = y;
    }
}

double ResamplingContainer::ProcessMinimumPhaseOutputModelStrictIIRGuardSample(int channel, double x) {
    const double m = std::min(mSampleRate, mModelRate);
    // The filter works just when the host rate is more than 0.1% above the model rate: 96000
    // against 48000 filters, equal rates return x unchanged. Written as a negated condition, it
    // also returns x for rates that are zero or NaN.
    if (!(m > 0.0 && mSampleRate > 0.0 && mSampleRate > 1.001 * m)) return x;
    if (mOutputIIRSections.empty()) {
        mOutputIIRStates.clear();
        mOutputIIRSections =
            DesignButterworthLowpass(GetMinimumPhaseOutputModelStrictIIRCutoff(), IirOrder(mOutputIIROrderSetting, 40));
        mOutputIIRStates.assign(mOutputIIRSections.size(), BiquadState{});
        if (mOutputIIRSections.empty()) return x;
    }
    if (mOutputIIRStates.size() < mOutputIIRSections.size())
        mOutputIIRStates.assign(mOutputIIRSections.size(), BiquadState{});
    const std::size_t count = mOutputIIRSections.size();
    // States are laid out channel by channel, count entries each. The sizing above covers channel
    // 0; a higher channel needs its states allocated beforehand.
    return RunCascade(x, mOutputIIRSections.data(), mOutputIIRStates.data() + static_cast<std::size_t>(channel) * count,
                      count);
}

// Runs the full biquad cascade at the input rate of each stage and keeps every second result.
// Unlike the polyphase version it remembers the parity between blocks, so odd counts are allowed.
void ResamplingContainer::CascadedMinimumPhaseIIRFusedDecimateBlock(double** render, int n, double** output,
                                                                    int limit) {
    const int S = mStages;
    if (S <= 0) return;
    if (mDownIIRSections.empty()) DesignMinimumPhaseIIRDownsampleFilter();
    if (static_cast<int>(mIIRStageBuffersDouble.size()) < S)
        throw std::runtime_error("Fused IIR decimation buffers were not preallocated.");
    const std::size_t sections = mDownIIRSections.size();
    const std::size_t cap = static_cast<std::size_t>(std::max(limit, 0));
    const double* src = render[0];
    int count = n;
    for (int k = 0; k < S; ++k) {
        if (mDownIIRStates.size() < sections * static_cast<std::size_t>(S))
            mDownIIRStates.assign(sections * static_cast<std::size_t>(S), BiquadState{});
        if (static_cast<int>(mDownIIRPhase.size()) < S) mDownIIRPhase.assign(static_cast<std::size_t>(S), 0);
        // All stages share the same coefficients but each has its own state, since each runs at a
        // different rate on a different signal.
        BiquadState* st = mDownIIRStates.data() + static_cast<std::size_t>(k) * sections;
        int parity = mDownIIRPhase[static_cast<std::size_t>(k)] & 1;
        const bool last = k == S - 1;
        double* dst = nullptr;
        if (!last) {
            auto& buffer = mIIRStageBuffersDouble[static_cast<std::size_t>(k)];
            // An odd count that starts on a kept sample gives one more than half: five samples
            // keep indices 0, 2 and 4.
            if (static_cast<int>(buffer.size()) < (count + 1) / 2 + 2)
                throw std::runtime_error("Preallocated fused IIR decimation buffer is too small.");
            dst = buffer.data();
        }
        int passed = 0;
        if (sections > 0) {
            for (int i = 0; i < count; ++i) {
                // When the output is full, the loop ends before filtering a sample it would have
                // to keep. Parity stays 0, so the next block begins with a kept sample.
                if (last && parity == 0 && mDecimatedCount >= cap) {
                    parity = 0;
                    break;
                }
                // The samples to be dropped must be filtered too, because the recursive state
                // depends on them.
                const double y = RunCascade(src[i], mDownIIRSections.data(), st, sections);
                if (parity == 0) {
                    if (last)
                        output[0][mDecimatedCount++] = y;
                    else
                        dst[passed++] = y;
                }
                parity ^= 1;
            }
        }
        mDownIIRPhase[static_cast<std::size_t>(k)] = parity;
        if (last) break;
        src = dst;
        count = passed;
    }
}

// ---- FIR stages ---------------------------------------------------------------------

template <typename In, typename Out>
int ResamplingContainer::HalfBandInterpolateBy2Stage(int s, const In* input, int n, Out* output, int capacity) {
    const std::size_t si = static_cast<std::size_t>(s);
    const int count = std::max(0, std::min(capacity, 2 * n));
    const int T = static_cast<int>(mUpStageTaps[si].size());
    const int H = T - 1;
    float* history = mUpHistory.data() + mUpStageHistoryOffsets[si];
    // The input as seen at the doubled rate: even positions hold the input samples, odd ones are
    // zero. The history stores this zero-filled sequence, not the raw input.
    auto u = [input](int k) -> float { return (k & 1) ? 0.0f : static_cast<float>(input[k / 2]); };
    // Without dense taps, the per-phase tables skip the products with the inserted zeros. The
    // table for phase p must hold taps of that same parity, so that k - t is even and its half is
    // an exact input index.
    if (mUpStageDenseTaps[si].empty()) {
        for (int k = 0; k < count; ++k) {
            const int p = k & 1;
            const auto& idx = mUpStagePhaseTapIndices[si][static_cast<std::size_t>(p)];
            const auto& taps = mUpStagePhaseTaps[si][static_cast<std::size_t>(p)];
            float acc = 0.0f;
            for (std::size_t m = 0; m < idx.size(); ++m) {
                const int t = static_cast<int>(idx[m]);
                // For k = 5 and t = 3 this reads input[1]. For k = 1 and t = 3 the sample lies
                // before the block and comes from history[H - 2].
                const float x = t <= k ? static_cast<float>(input[(k - t) / 2]) : history[H + k - t];
                acc += taps[m] * x;
            }
            // The inserted zeros halve the level of the signal, and the factor 2 restores it.
            output[k] = static_cast<Out>(2.0f * acc);
        }
    } else {
        float* work = mUpStageLinearBuffers[si].data();
        const float* dense = mUpStageDenseTaps[si].data();
        std::copy(history, history + H, work);
        for (int k = 0; k < count; ++k) work[H + k] = u(k);
        for (int k = 0; k < count; ++k) {
            float acc = 0.0f;
            const float* w = work + k;
            // The window runs from the oldest sample to the newest, so dense[i] meets the sample T
            // - 1 - i positions before k. The dense taps must be stored in that order. The work
            // buffer needs H + count entries.
            for (int i = 0; i < T; ++i) acc += dense[i] * w[i];
            output[k] = static_cast<Out>(2.0f * acc);
        }
    }
    // Done after all outputs, because both paths still read the old history while computing them.
    if (count >= H) {
        for (int i = 0; i < H; ++i) history[i] = u(count - H + i);
    } else {
        std::copy(history + count, history + H, history);
        for (int i = 0; i < count; ++i) history[H - count + i] = u(i);
    }
    return count;
}

template <typename In>
int ResamplingContainer::HalfBandDecimateBy2Stage(int s, const In* input, int n, float* output, int capacity) {
    const std::size_t si = static_cast<std::size_t>(s);
    const int T = static_cast<int>(mDownStageTaps[si].size());
    const int H = T - 1;
    float* history = mDownHistory.data() + mDownStageHistoryOffsets[si];
    // The index of the first sample to keep in this block, 0 or 1, left by the previous call.
    const int p = mDownStagePhase[si] & 1;
    int produced = 0;
    if (mDownStageDenseTaps[si].empty()) {
        const auto& idx = mDownStageTapIndices[si];
        const auto& taps = mDownStageSparseTaps[si];
        for (int j = p; j < n; j += 2, ++produced) {
            // Results past the capacity are counted but not stored, so the return value can exceed
            // it and the caller has to clamp before reading.
            if (produced >= capacity) continue;
            float acc = 0.0f;
            for (std::size_t m = 0; m < idx.size(); ++m) {
                const int t = static_cast<int>(idx[m]);
                const float x = t <= j ? static_cast<float>(input[j - t]) : history[H + j - t];
                acc += taps[m] * x;
            }
            output[produced] = acc;
        }
    } else {
        float* work = mDownStageLinearBuffers[si].data();
        const float* dense = mDownStageDenseTaps[si].data();
        std::copy(history, history + H, work);
        for (int i = 0; i < n; ++i) work[H + i] = static_cast<float>(input[i]);
        for (int j = p; j < n; j += 2, ++produced) {
            if (produced >= capacity) continue;
            float acc = 0.0f;
            const float* w = work + j;
            for (int i = 0; i < T; ++i) acc += dense[i] * w[i];
            output[produced] = acc;
        }
    }
    // An odd block flips the phase: from phase 0, five samples keep 0, 2 and 4, and the next one
    // due is index 1 of the following block.
    mDownStagePhase[si] = p ^ (n & 1);
    // Saved from the whole input whether or not its results were stored, so a full output leaves
    // no gap in the filter's past.
    if (n >= H) {
        for (int i = 0; i < H; ++i) history[i] = static_cast<float>(input[n - H + i]);
    } else {
        std::copy(history + n, history + H, history);
        for (int i = 0; i < n; ++i) history[H - n + i] = static_cast<float>(input[i]);
    }
    return produced;
}

template <typename In>
void ResamplingContainer::FinalDecimateStage(int stage, const In* input, int n, double* output, int limit) {
    // Writes straight into the host output at mDecimatedCount; positions past
    // the limit are skipped but the input still enters history and parity.
    const std::size_t cap = static_cast<std::size_t>(std::max(limit, 0));
    const int room = mDecimatedCount < cap ? static_cast<int>(cap - mDecimatedCount) : 0;
    // The stage's own buffer (sized for a full host block) carries the float
    // results over to the double output.
    auto& bridge = mDownStageBuffers[static_cast<std::size_t>(stage)];
    const int capacity = std::min(room, static_cast<int>(bridge.size()));
    const int produced = HalfBandDecimateBy2Stage<In>(stage, input, n, bridge.data(), capacity);
    // HalfBandDecimateBy2Stage may report more results than it stored; reading past capacity would
    // copy stale values.
    const int stored = std::min(produced, capacity);
    for (int i = 0; i < stored; ++i) output[mDecimatedCount++] = bridge[i];
}

void ResamplingContainer::CascadedHalfBandDecimateBlock(double** render, int n, double** output, int limit) {
    const int S = mStages;
    if (S <= 0) return;
    if (S == 1) {
        FinalDecimateStage<double>(0, render[0], n, output[0], limit);
        return;
    }
    int count = n;
    for (int k = 0; k <= S - 2; ++k) {
        // Half the count rounded up, plus two spare entries. The rounding covers an odd count that
        // starts on a kept sample.
        const int capacity = (count + 1) / 2 + 2;
        auto& buffer = mDownStageBuffers[static_cast<std::size_t>(k)];
        if (static_cast<int>(buffer.size()) < capacity)
            throw std::runtime_error("Preallocated cascaded FIR decimation buffer is too small.");
        if (k == 0)
            count = HalfBandDecimateBy2Stage<double>(0, render[0], count, buffer.data(), capacity);
        else
            count = HalfBandDecimateBy2Stage<float>(k, mDownStageBuffers[static_cast<std::size_t>(k - 1)].data(), count,
                                                    buffer.data(), capacity);
    }
    // The last stage reads buffer S - 2 and bridges through buffer S - 1, so its source and its
    // results do not overlap. With three stages, 512 render samples become 256 and 128 in the
    // buffers and 64 in the host output.
    FinalDecimateStage<float>(S - 1, mDownStageBuffers[static_cast<std::size_t>(S - 2)].data(), count, output[0],
                              limit);
}

}  // namespace dsp
