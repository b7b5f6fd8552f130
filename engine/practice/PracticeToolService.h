#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/effects/dynamics/ParametricEQEffect.h"
#include "engine/foundation/Realtime.h"
#include "engine/foundation/Wav.h"

namespace RubberBand {
class RubberBandStretcher;
}

namespace raredazo {

class IPluginHost;
class MessageHandlerRegistry;

// The backing-track player: a decoded track played after the whole chain with
// its own speed (time-stretch), pitch, loop region, equaliser, gain and
// balance.
//
// Threads: every request, the decoding and the transport reports run on the
// message thread; a render thread stretches the track into a lock-free ring;
// the audio thread (RenderPostChain, under the engine mutex) only copies from
// the ring. Tracks and loop regions are immutable objects handed to the render
// thread by atomic shared-pointer stores; a replaced one is kept here and
// released on the message thread once the render thread has let go of it.
class PracticeToolService {
public:
    using SendCallback = std::function<void(const std::string&)>;
    using ErrorCallback = std::function<void(const std::string&, const std::string&)>;

    struct TrackBuffer {
        std::string path;
        std::string title;
        double sampleRate = 0.0;
        std::int32_t numChannels = 0;
        std::vector<std::vector<float>> channels;
        std::uint64_t frameCount = 0;
    };

    struct ActiveLoopBounds {
        std::uint64_t startFrame = 0;
        std::uint64_t endFrame = 0;
    };

    struct StereoFrame {
        float left = 0.0f;
        float right = 0.0f;
    };

    // Single producer (render thread), single consumer (audio thread).
    struct RenderRing {
        explicit RenderRing(std::uint64_t capacityFrames);
        std::uint64_t capacity = 0;
        std::uint64_t mask = 0;
        std::vector<StereoFrame> frames;
        std::atomic<std::uint64_t> writeIndex{0};
        std::atomic<std::uint64_t> readIndex{0};
        std::atomic<std::uint32_t> generation{0};
        std::atomic<std::uint64_t> flushMark{0};
        // Written by the consumer only; atomic so that reports may read it.
        std::atomic<std::uint32_t> readerGeneration{0};

        // Frames written and not yet read.
        std::uint64_t Queued() const {
            return writeIndex.load(std::memory_order_acquire) - readIndex.load(std::memory_order_acquire);
        }
        // Of those, the frames that will still be heard: a flush the consumer
        // has not acted on yet drops everything before its mark.
        std::uint64_t Audible() const {
            const std::uint64_t read = readIndex.load(std::memory_order_acquire);
            std::uint64_t from = read;
            if (generation.load(std::memory_order_acquire) != readerGeneration.load(std::memory_order_relaxed)) {
                const std::uint64_t mark = flushMark.load(std::memory_order_acquire);
                if (mark - read <= capacity) from = mark;
            }
            return writeIndex.load(std::memory_order_acquire) - from;
        }
    };

    enum TransportState : std::int32_t { kStopped = 0, kPlaying = 1, kPaused = 2 };

    PracticeToolService(IPluginHost& host, std::mutex& engineMutex, ErrorCallback reportError, SendCallback send);
    ~PracticeToolService();
    PracticeToolService(const PracticeToolService&) = delete;
    PracticeToolService& operator=(const PracticeToolService&) = delete;

    // Under the engine mutex, wherever the host prepares the engine.
    void Prepare(double sampleRate, int blockSize);
    void Shutdown();
    void RegisterMessageHandlers(MessageHandlerRegistry& registry);

    // Message thread.
    void HandleLoadFileRequest(const nlohmann::json& request);
    void HandleEqRequest(const nlohmann::json& request);
    void LoadFile(const std::string& path);
    void LoadFileFromBytes(const std::vector<std::uint8_t>& bytes, const std::string& name);
    void LoadDecodedBytes(const std::vector<std::uint8_t>& bytes, const std::string& name);
    void LoadDecoded(const util::DecodedWav& decoded, const std::string& name);
    void Play();
    void Pause();
    void Stop();
    void SeekSeconds(double seconds);
    void SetSpeed(double ratio);
    void SetPitchSemitones(double semitones);
    void SetLoopingEnabled(bool enabled);
    void SetLoopRegion(double startSec, double endSec, bool restart);
    void ClearLoopRegion();
    void SetGain(double value);
    void SetBalance(double value);
    void SetEqEnabled(bool on);
    void SetEqParam(const std::string& key, double value);
    bool IsLoaded() const { return track.load() != nullptr; }
    void OnIdle();
    void SendTransportStateToUI();
    // "practiceToolState": the track as its load announced it (null for none),
    // the transport and the loop, for a page that comes back (a reload).
    void SendStateToUI();
    double EstimatePositionSeconds() const;

    // Audio thread, engine mutex held: adds the next frames of the track.
    void RenderPostChain(float** outputs, int numFrames) QM_NONBLOCKING;

    // Rubber Band's finer (R3) engine, the player's, else its faster (R2)
    // one as it was set up before; read when the stretcher is configured.
    // The benchmark compares the two.
    static bool stretchEngineFiner;

    // What tests and benchmarks read.
    std::shared_ptr<const TrackBuffer> CurrentTrack() const { return track.load(); }
    std::shared_ptr<const ActiveLoopBounds> CurrentLoop() const { return loopBounds.load(); }
    std::int32_t State() const { return transportState.load(); }
    double Speed() const { return speed.load(); }
    double PitchSemitones() const { return pitchSemitones.load(); }
    double Gain() const { return gain.load(); }
    double Balance() const { return balance.load(); }
    bool Looping() const { return looping.load(); }
    bool EqEnabled() const { return eqEnabled; }
    const ParametricEQEffect& Equalizer() const { return equalizer; }
    const RenderRing* Ring() const { return ring.get(); }
    // Frames rendered and not yet played.
    std::uint64_t QueuedFrames() const { return ring ? ring->Audible() : 0; }
    // The render thread has acted on every change sent so far.
    bool RenderCaughtUp() const { return actedCounter.load() == changeCounter.load(); }
    // Frames the audio thread found nothing rendered for while playing (the
    // render thread late, or not yet refilled after a change), since construction.
    std::uint64_t UnderrunFrames() const { return underrunFrames.load(std::memory_order_relaxed); }
    std::int32_t FadeInLength() const { return static_cast<std::int32_t>(fadeInLength); }
    std::uint64_t FadeCarryLength() const { return lastCrossfadeLength.load(); }
    std::int32_t StretchInputLatency() const { return stretchInputLatency.load(); }
    std::int32_t StretchOutputLatency() const { return stretchOutputLatency.load(); }

    // Render-thread steps, public for tests that drive them without the thread.
    int ReadSourceWindow(const TrackBuffer& source, float* left, float* right, std::uint64_t& position, int count);
    void BeginCrossfade(const TrackBuffer& source, std::uint64_t fromFrame, std::uint64_t toFrame);

private:
    void SendChangeSignal();
    void PublishTrack(std::shared_ptr<const TrackBuffer> next);
    void PublishLoop(std::shared_ptr<const ActiveLoopBounds> next);
    void ReleaseRetired();
    void ReconvertTrackToEngineRate();
    void Report(const std::string& detail) const;

    // Render thread.
    void RenderThreadLoop();
    void ConfigureStretcher(double rate);
    void RenderChunk(const TrackBuffer& source, std::uint64_t& position);
    void JumpTo(const TrackBuffer& source, std::uint64_t& position, std::uint64_t targetFrame);
    int DrainFadeCarry(float* left, float* right, int count);
    void EnsureFadeCarryCapacity(std::size_t count);
    void EnsureRenderScratchCapacity(int inputFrames, int outputFrames);
    void ApplyPitchToStretch(double semitones);
    void ApplySpeedToStretch();
    void FlushRing();
    void WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done);

    IPluginHost& host;
    std::mutex& engineMutex;
    ErrorCallback reportError;
    SendCallback sendMessage;

    std::atomic<double> sampleRate{0.0};
    std::int32_t blockSize = 0;
    // The track and the loop pass between the message thread and the render
    // thread only (never the audio thread), each under its own short lock:
    // a load or a swap of one pointer.
    template <typename T>
    class SharedHandOff {
    public:
        std::shared_ptr<const T> load() const {
            std::lock_guard lock(mutex);
            return object;
        }
        std::shared_ptr<const T> exchange(std::shared_ptr<const T> next) {
            std::lock_guard lock(mutex);
            object.swap(next);
            return next;
        }

    private:
        mutable std::mutex mutex;
        std::shared_ptr<const T> object;
    };

    SharedHandOff<TrackBuffer> track;
    std::atomic<std::uint64_t> sourcePosition{0};
    std::atomic<std::int32_t> transportState{kStopped};
    std::atomic<double> speed{1.0};
    std::atomic<double> pitchSemitones{0.0};
    std::atomic<double> gain{1.0};
    std::atomic<double> balance{0.0};
    std::atomic<bool> looping{false};
    SharedHandOff<ActiveLoopBounds> loopBounds;
    std::uint64_t fadeInLength = 0;
    std::uint64_t fadeInPosition = 0;
    std::atomic<std::int32_t> stretchInputLatency{0};
    std::atomic<std::int32_t> stretchOutputLatency{0};
    std::atomic<bool> seekPending{false};
    std::atomic<double> seekTargetSeconds{0.0};
    std::atomic<bool> playbackEnded{false};
    std::atomic<std::uint64_t> underrunFrames{0};
    std::atomic<std::uint64_t> changeCounter{0};
    std::atomic<std::uint64_t> actedCounter{~std::uint64_t{0}};

    // Render-thread state.
    std::unique_ptr<RubberBand::RubberBandStretcher> stretcher;
    bool stretcherConfigured = false;
    double stretcherRatio = 1.0;
    double stretcherPitch = 1.0;
    std::int64_t startDelayToDrop = 0;
    // Source frames fed to the stretcher since the last jump (loop wraps
    // included) and the source frames its retrieved output stands for: their
    // difference is the stretcher's real delay, in track frames.
    double fedSinceJump = 0.0;
    double playedSinceJump = 0.0;
    std::vector<float> inputLeft, inputRight, outputLeft, outputRight;
    std::vector<StereoFrame> chunkFrames;
    std::vector<float> fadeCarryLeft, fadeCarryRight;
    std::uint64_t fadeCarryLength = 0;
    std::uint64_t fadeCarryRead = 0;
    std::atomic<std::uint64_t> lastCrossfadeLength{0};
    // The end of a track without loop: the stretcher's tail is rendered, then
    // the audio thread stops the transport once it has played up to endIndex.
    bool renderingTail = false;
    double tailEndFed = 0.0;
    std::atomic<bool> endArmed{false};
    std::atomic<std::uint64_t> endIndex{0};

    std::unique_ptr<RenderRing> ring;
    std::vector<StereoFrame> outputScratch;
    ParametricEQEffect equalizer;
    bool eqEnabled = false;
    std::vector<float> eqLeft, eqRight;

    // Replaced tracks and loops, released here once nobody else holds them.
    std::vector<std::shared_ptr<const void>> retired;

    std::thread renderThread;
    std::atomic<bool> threadStarted{false};
    std::atomic<bool> stopRequested{false};
    std::condition_variable wakeCondition;
    std::mutex threadMutex;

    // Lets a dialog that closes after the service is gone do nothing.
    std::shared_ptr<int> aliveToken = std::make_shared<int>(0);
};

}  // namespace raredazo
