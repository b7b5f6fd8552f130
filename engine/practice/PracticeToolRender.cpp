// The practice tool's render thread (time-stretch, loops, crossfades, the
// ring) and its audio-thread output stage.

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "engine/foundation/Realtime.h"
#include "engine/practice/PracticeToolService.h"

namespace raredazo {

namespace {

using RubberBand::RubberBandStretcher;

// The most output frames one RenderChunk call makes. The loop looks at its controls between calls,
// so this also bounds how much is rendered before a change is seen.
constexpr int kChunkFrames = 1024;
// The most source frames given to the stretcher in one call.
constexpr int kMaxFeed = 4096;
// A ceiling for the crossfade, which is otherwise 8 ms of the rate: 384 frames at 48 kHz. The
// ceiling takes over only above 2.048 MHz.
constexpr std::uint64_t kMaxCrossfade = 16384;

}  // namespace

// Read when a stretcher is built, so a change takes effect with the next ConfigureStretcher, not
// on the one that is running.
bool PracticeToolService::stretchEngineFiner = true;

// ---- Render thread ----

void PracticeToolService::WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    // The setters store their atomics and notify without taking threadMutex, so a notification can
    // fall between the check of the condition and the sleep. The timeout bounds how long such a
    // change goes unseen.
    std::unique_lock lock(threadMutex);
    wakeCondition.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                             [&] { return stopRequested.load() || done(); });
}

// Each pass goes through the same order: wait for a track, rebuild the stretcher for a new rate,
// act on changes, then wait while not playing or while the ring is full, and only then render one
// chunk. Changes come before the transport test so that a seek made while stopped is carried out
// at once.
void PracticeToolService::RenderThreadLoop() {
    // The stretcher renders here ahead of the audio thread: flush-to-zero as there.
    const ScopedFlushDenormals flushDenormals;
    // Holding the last track keeps its buffer alive, so a new track cannot get the same address
    // and be taken for the old one in the comparisons below.
    std::shared_ptr<const TrackBuffer> lastTrack;
    std::uint64_t position = 0;
    std::uint64_t lastCounter = ~std::uint64_t{0};
    // No valid rate is negative, so the first positive rate builds the stretcher.
    double lastRate = -1.0;
    for (;;) {
        if (stopRequested.load()) return;
        const std::shared_ptr<const TrackBuffer> current = track.load();
        // An empty track stops here because the code below uses frameCount - 1, which would wrap
        // round to a huge index for zero frames.
        if (!current || current->frameCount == 0) {
            WaitFor(std::chrono::milliseconds(200), [&] { return track.load() != current; });
            continue;
        }
        bool reprime = false;
        const double rate = sampleRate.load();
        if (rate > 0.0 && rate != lastRate) {
            ConfigureStretcher(rate);
            lastRate = rate;
            // A new stretcher has heard nothing, so the same track must be primed again at its
            // present position. A new track goes through JumpTo anyway and needs no extra priming.
            reprime = lastTrack == current;
        }
        // Read before the settings, while the setters store their values before raising it. A
        // change that arrives during the work below leaves a different count behind and is picked
        // up by the next pass.
        const std::uint64_t counter = changeCounter.load();
        if (counter != lastCounter || current != lastTrack || reprime) {
            // The flag is taken before the target is read. A seek that lands in between sets the
            // flag again, so its target is acted on in a later pass at the latest.
            const bool seek = seekPending.exchange(false);
            const double target = seekTargetSeconds.load();
            // An end reported for the old position no longer holds after a change. Left armed, it
            // would also keep the loop below from rendering.
            renderingTail = false;
            endArmed.store(false);
            if (seek || current != lastTrack) {
                lastTrack = current;
                // A new track without a seek starts at frame 0. With one, 10 s at 44100 Hz gives
                // frame 441000, and a target past the end gives the last frame. The limit is
                // applied as a double, before the cast, so a huge target cannot overflow the
                // integer.
                std::uint64_t start = 0;
                if (seek && target > 0.0 && current->sampleRate > 0.0)
                    start = static_cast<std::uint64_t>(std::min(std::round(current->sampleRate * target),
                                                                static_cast<double>(current->frameCount - 1)));
                JumpTo(*current, position, start);
            } else if (reprime) {
                JumpTo(*current, position, std::min(position, current->frameCount - 1));
            }
            // After the track has been read to its end the position equals frameCount, one past
            // the last frame, so it is brought back into range.
            position = std::min(position, current->frameCount - 1);
            ApplyPitchToStretch(pitchSemitones.load());
            ApplySpeedToStretch();
            // What is queued was made with the old settings or at the old place. Dropping it lets
            // the change be heard without playing out the ring first.
            FlushRing();
            sourcePosition.store(position);
            lastCounter = counter;
            // Stored last: once it shows a count, the jump, the settings and the flush for that
            // count have been done.
            actedCounter.store(counter);
        }
        if (transportState.load() != kPlaying) {
            WaitFor(std::chrono::milliseconds(50),
                    [&] { return transportState.load() == kPlaying || changeCounter.load() != counter; });
            continue;
        }
        // The audio thread frees room without notifying, so this wait normally ends by its
        // timeout. The ring is made to hold at least 1.5 s at the rate it was sized for, which
        // leaves 20 ms far from an underrun.
        if (endArmed.load() || !ring || ring->Queued() >= ring->capacity) {
            WaitFor(std::chrono::milliseconds(20), [&] {
                return changeCounter.load() != counter || (!endArmed.load() && ring && ring->Queued() < ring->capacity);
            });
            continue;
        }
        RenderChunk(*current, position);
        sourcePosition.store(position);
    }
}

void PracticeToolService::ConfigureStretcher(double rate) {
    // The finer engine keeps a steady track's level and pitch at every speed
    // and shift, whatever was played before. The faster one does not: with
    // phase resets at detected onsets a steady tone came out up to half a
    // semitone off (a reset drops the phase advance of the stretch and the
    // shift), and without them the bins that carry one partial drift out of
    // phase with each other and partly cancel, by as much as 11 dB on a sine
    // and by an amount that depended on the ratios it had run at before.
    // The finer engine's high-speed pitch method shifts up at more than
    // twice the speed of the one made for pitch that glides (an octave up:
    // 6.2 against 2.4 times real time), with the same level and pitch; a
    // change of pitch here is a step that flushes the ring, never a glide.
    RubberBandStretcher::Options options =
        RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionThreadingNever;
    if (stretchEngineFiner)
        options |= RubberBandStretcher::OptionEngineFiner | RubberBandStretcher::OptionPitchHighSpeed;
    else
        options |= RubberBandStretcher::OptionEngineFaster | RubberBandStretcher::OptionPitchHighConsistency |
                   RubberBandStretcher::OptionTransientsSmooth;
    // The time ratio is output length over input length, the inverse of speed: half speed gives
    // 2.0, double speed 0.5. The clamp keeps it between 0.5 and 4.0.
    const double ratio = 1.0 / std::clamp(speed.load(), 0.25, 2.0);
    // Twelve semitones double the frequency: +12 gives 2.0, 0 gives 1.0 and -12 gives 0.5.
    const double pitch = std::pow(2.0, std::clamp(pitchSemitones.load(), -12.0, 12.0) / 12.0);
    stretcher = std::make_unique<RubberBandStretcher>(static_cast<std::size_t>(std::max(1.0, std::round(rate))), 2,
                                                      options, ratio, pitch);
    // JumpTo and RenderChunk both keep their calls to process within kMaxFeed; a larger block
    // would break the limit declared here.
    stretcher->setMaxProcessSize(kMaxFeed);
    // Remembered so that ApplySpeedToStretch and ApplyPitchToStretch can leave the stretcher alone
    // when nothing has changed.
    stretcherRatio = ratio;
    stretcherPitch = pitch;
    stretcherConfigured = true;
    // Placeholders until the jump: the render loop follows a configuration with JumpTo, which
    // measures the delay and starts the counts again.
    startDelayToDrop = 0;
    fedSinceJump = playedSinceJump = 0.0;
    stretchInputLatency.store(static_cast<std::int32_t>(stretcher->getPreferredStartPad()));
    stretchOutputLatency.store(0);
}

void PracticeToolService::ApplyPitchToStretch(double semitones) {
    if (!stretcher || !(sampleRate.load() > 0.0)) return;
    // The factor is rounded to float before it is compared. ConfigureStretcher remembers the
    // unrounded value, so the first call after it may set the scale once more; at +12 both are
    // exactly 2.0 and it does not.
    const auto factor = static_cast<double>(static_cast<float>(std::pow(2.0, semitones / 12.0)));
    if (factor != stretcherPitch) {
        stretcher->setPitchScale(factor);
        stretcherPitch = factor;
    }
}

// RenderChunk calls this for every chunk, so an unchanged ratio must cost no more than a
// comparison.
void PracticeToolService::ApplySpeedToStretch() {
    if (!stretcher) return;
    const double ratio = 1.0 / std::clamp(speed.load(), 0.25, 2.0);
    if (ratio != stretcherRatio) {
        stretcher->setTimeRatio(ratio);
        stretcherRatio = ratio;
    }
}

// The read index belongs to the audio thread, so the render thread does not move it. It marks the
// present write index and raises the generation; the audio thread sees the new generation and
// skips to the mark. With read at 1000 and write at 9000, 8000 frames are dropped. The mark must
// be stored first, or the reader could pair the new generation with an old mark.
void PracticeToolService::FlushRing() {
    if (!ring) return;
    ring->flushMark.store(ring->writeIndex.load(std::memory_order_relaxed), std::memory_order_release);
    ring->generation.fetch_add(1, std::memory_order_acq_rel);
}

// The buffers grow and are not shrunk, and both sides grow together, so the left size speaks for
// the right. Growing can move the storage: take data() pointers after this call.
void PracticeToolService::EnsureRenderScratchCapacity(int inputFrames, int outputFrames) {
    if (inputLeft.size() < static_cast<std::size_t>(inputFrames)) {
        inputLeft.resize(static_cast<std::size_t>(inputFrames));
        inputRight.resize(static_cast<std::size_t>(inputFrames));
    }
    if (outputLeft.size() < static_cast<std::size_t>(outputFrames)) {
        outputLeft.resize(static_cast<std::size_t>(outputFrames));
        outputRight.resize(static_cast<std::size_t>(outputFrames));
    }
}

void PracticeToolService::EnsureFadeCarryCapacity(std::size_t count) {
    if (fadeCarryLeft.size() < count) {
        fadeCarryLeft.resize(count);
        fadeCarryRight.resize(count);
    }
}

// Moves the render position and restarts the stretcher there. The fade carry is cleared first, as
// it holds the wrap of a loop at the old place and would be played before the target. Without a
// stretcher, moving the position is enough.
void PracticeToolService::JumpTo(const TrackBuffer& source, std::uint64_t& position, std::uint64_t targetFrame) {
    fadeCarryLength = fadeCarryRead = 0;
    position = targetFrame;
    if (!stretcher) return;
    // Rubber Band's way of starting at a point: reset, a pre-roll of its
    // preferred pad taken from the audio before the target, and its start
    // delay dropped from the output; what comes out next is the target.
    stretcher->reset();
    // The speed is brought up to date before the pad and the delay are asked for, so both answers
    // belong to the ratio that will play.
    ApplySpeedToStretch();
    const auto pad = static_cast<int>(stretcher->getPreferredStartPad());
    EnsureRenderScratchCapacity(std::max(pad, kMaxFeed), kChunkFrames);
    const float* sourceLeft = source.channels[0].data();
    const float* sourceRight = source.channels[source.numChannels > 1 ? 1 : 0].data();
    for (int done = 0; done < pad;) {
        const int n = std::min(pad - done, kMaxFeed);
        for (int i = 0; i < n; ++i) {
            // Signed, because the pre-roll can begin before the track. With a pad of 2048 and a
            // target of 500 it starts at frame -1548: 1548 zeros, then frames 0 to 499, ending
            // just before the target.
            const auto frame = static_cast<std::int64_t>(targetFrame) - pad + done + i;
            const bool inside = frame >= 0 && static_cast<std::uint64_t>(frame) < source.frameCount;
            inputLeft[static_cast<std::size_t>(i)] = inside ? sourceLeft[frame] : 0.0f;
            inputRight[static_cast<std::size_t>(i)] = inside ? sourceRight[frame] : 0.0f;
        }
        const float* in[2] = {inputLeft.data(), inputRight.data()};
        stretcher->process(in, static_cast<std::size_t>(n), false);
        done += n;
    }
    // Counted in output frames and taken off by RenderChunk before anything reaches the ring.
    startDelayToDrop = static_cast<std::int64_t>(stretcher->getStartDelay());
    // The counts start after the pre-roll, so the pad is not taken for audio of the track that has
    // been played.
    fedSinceJump = playedSinceJump = 0.0;
    stretchInputLatency.store(0);
    stretchOutputLatency.store(0);
    const double rate = sampleRate.load();
    // Five milliseconds, 240 frames at 48 kHz, to soften the start after a jump. A rate of 200 or
    // less gives one frame, so the length RenderChunk divides by is not zero.
    fadeInLength = rate > 200.0 ? static_cast<std::uint64_t>(0.005 * rate) : 1;
    fadeInPosition = 0;
}

// Hands out the blended frames in as many calls as the reader needs: a carry of 384 read 256 at a
// time gives 256, then 128. Once it is used up both counters return to 0, which marks the carry as
// empty.
int PracticeToolService::DrainFadeCarry(float* left, float* right, int count) {
    if (fadeCarryRead >= fadeCarryLength || count <= 0) return 0;
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(count), fadeCarryLength - fadeCarryRead));
    std::copy_n(fadeCarryLeft.begin() + static_cast<std::ptrdiff_t>(fadeCarryRead), n, left);
    std::copy_n(fadeCarryRight.begin() + static_cast<std::ptrdiff_t>(fadeCarryRead), n, right);
    fadeCarryRead += n;
    if (fadeCarryRead >= fadeCarryLength) fadeCarryRead = fadeCarryLength = 0;
    return static_cast<int>(n);
}

// Blends what follows the loop's end into what follows its start, and leaves the result in the
// carry. When the loop ends at the track's end there is nothing to fade from: the carry stays
// empty and the caller jumps without a fade.
void PracticeToolService::BeginCrossfade(const TrackBuffer& source, std::uint64_t fromFrame, std::uint64_t toFrame) {
    fadeCarryLength = fadeCarryRead = 0;
    if (source.channels.empty() || std::max(fromFrame, toFrame) >= source.frameCount) return;
    const double rate = sampleRate.load();
    std::uint64_t count = 1;
    // The fade may not read past the track from either side. At 48 kHz a loop that ends 100 frames
    // before the track's end gets 100 frames instead of 384. Above 125 Hz the 8 ms come to at
    // least one frame.
    if (rate > 125.0)
        count = std::min({static_cast<std::uint64_t>(0.008 * rate), source.frameCount - fromFrame,
                          source.frameCount - toFrame, kMaxCrossfade});
    if (count == 0) return;
    EnsureFadeCarryCapacity(count);
    const std::vector<float>& l = source.channels[0];
    const std::vector<float>& r = source.channels[source.numChannels > 1 ? 1 : 0];
    for (std::uint64_t j = 0; j < count; ++j) {
        // The gains are the cosine and sine of one angle, so their squares add up to 1 and the
        // power holds through the fade. The half step centres the angles: a fade of one frame uses
        // 45 degrees, about 0.707 for both sides.
        const double x = (static_cast<double>(j) + 0.5) * (std::numbers::pi / 2.0) / static_cast<double>(count);
        const auto c = static_cast<float>(std::cos(x));
        const auto s = static_cast<float>(std::sin(x));
        fadeCarryLeft[j] = c * l[fromFrame + j] + s * l[toFrame + j];
        fadeCarryRight[j] = c * r[fromFrame + j] + s * r[toFrame + j];
    }
    fadeCarryLength = count;
    lastCrossfadeLength.store(count);
}

// Fills the buffers from the carry and then from the track, wrapping at the loop's end. With
// looping on it delivers the full count; a smaller result means the track has ended, which
// RenderChunk takes as the start of the tail.
int PracticeToolService::ReadSourceWindow(const TrackBuffer& source, float* left, float* right, std::uint64_t& position,
                                          int count) {
    if (source.frameCount == 0 || source.channels.empty() || count <= 0) return 0;
    int got = DrainFadeCarry(left, right, count);
    if (got >= count) return got;
    const bool loopOn = looping.load();
    // Start and end come from one object held for the whole call, so they belong together even if
    // another loop is published meanwhile.
    const std::shared_ptr<const ActiveLoopBounds> region = loopBounds.load();
    const std::uint64_t frames = source.frameCount;
    std::uint64_t loopStart = 0;
    std::uint64_t loopEnd = frames;
    if (loopOn && region && region->startFrame < region->endFrame) {
        const std::uint64_t s = region->startFrame;
        const std::uint64_t e = region->endFrame;
        // A loop can be older than the track. On 40000 frames, a loop from 50000 to 60000 becomes
        // the whole track; on 55000 frames it is cut to 50000 to 55000.
        if (frames < s || s == frames) {
            loopStart = 0;
            loopEnd = frames;
        } else if (e <= frames) {
            loopStart = s;
            loopEnd = e;
        } else {
            loopStart = s;
            loopEnd = frames;
        }
    }
    const float* l = source.channels[0].data();
    const float* r = source.channels[source.numChannels > 1 ? 1 : 0].data();
    while (got < count) {
        // The fade has already played the loop's first frames, so reading goes on behind them: for
        // 48000 to 96000 with 384 faded frames, at 48384. This repeats because a loop shorter than
        // the fade lands past its own end again. A position that was already beyond the end wraps
        // here too.
        while (loopOn && position >= loopEnd && got < count) {
            BeginCrossfade(source, loopEnd, loopStart);
            position = loopStart + fadeCarryLength;
            got += DrainFadeCarry(left + got, right + got, count - got);
        }
        if (got >= count || position >= frames) break;
        const std::uint64_t limit = loopOn ? loopEnd : frames;
        if (position >= limit) break;
        const auto n =
            static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(count - got), limit - position));
        std::copy_n(l + position, n, left + got);
        std::copy_n(r + position, n, right + got);
        position += static_cast<std::uint64_t>(n);
        got += n;
    }
    return got;
}

// Makes one chunk: as many frames as the ring has room for, at most kChunkFrames, stretched, faded
// in after a jump and then published to the audio thread.
void PracticeToolService::RenderChunk(const TrackBuffer& source, std::uint64_t& position) {
    if (!ring) return;
    const std::uint64_t queued = ring->Queued();
    if (queued >= ring->capacity) return;
    const auto outFrames = static_cast<int>(std::min<std::uint64_t>(ring->capacity - queued, kChunkFrames));
    if (outFrames == 0) return;
    const double s = std::clamp(speed.load(), 0.25, 2.0);
    ApplySpeedToStretch();
    EnsureRenderScratchCapacity(kMaxFeed, outFrames);
    const bool loopOn = looping.load();

    int produced = 0;
    if (!stretcher) {
        // No rate yet: nothing to stretch with; the source is copied as it is.
        produced =
            renderingTail ? 0 : ReadSourceWindow(source, outputLeft.data(), outputRight.data(), position, outFrames);
        std::fill(outputLeft.begin() + produced, outputLeft.begin() + outFrames, 0.0f);
        std::fill(outputRight.begin() + produced, outputRight.begin() + outFrames, 0.0f);
        // A short read without looping is the track's end. With no stretcher nothing is held back,
        // so the end is armed with this same chunk.
        if (produced < outFrames && !loopOn && !renderingTail) {
            renderingTail = true;
            tailEndFed = 0.0;
        }
        produced = outFrames;
    } else {
        // Feed the stretcher until its output covers the chunk.
        for (int guard = 0; guard < 512; ++guard) {
            // The start delay is thrown away in pieces that fit the output scratch, which is
            // overwritten by the real output further down.
            while (startDelayToDrop > 0) {
                const int available = stretcher->available();
                if (available <= 0) break;
                const int n = static_cast<int>(std::min<std::int64_t>({available, startDelayToDrop, outFrames}));
                float* out[2] = {outputLeft.data(), outputRight.data()};
                const auto dropped = static_cast<int>(stretcher->retrieve(out, static_cast<std::size_t>(n)));
                if (dropped <= 0) break;
                startDelayToDrop -= dropped;
            }
            // Frames count towards the chunk once the whole delay is gone. If the passes run out
            // first, the chunk is simply as long as what is available.
            if (startDelayToDrop == 0 && stretcher->available() >= outFrames) break;
            const auto required = static_cast<int>(stretcher->getSamplesRequired());
            // At least 64 frames go in even when the stretcher asks for none, so a pass makes
            // progress; the upper bound is the size of the input scratch.
            const int feed = std::clamp(required, 64, kMaxFeed);
            int got = 0;
            if (!renderingTail) got = ReadSourceWindow(source, inputLeft.data(), inputRight.data(), position, feed);
            // In the tail the whole feed is silence, which pushes out the audio the stretcher
            // still holds.
            std::fill(inputLeft.begin() + got, inputLeft.begin() + feed, 0.0f);
            std::fill(inputRight.begin() + got, inputRight.begin() + feed, 0.0f);
            if (got < feed && !loopOn && !renderingTail) {
                // The track is exhausted: what the stretcher still holds is
                // rendered before the end is reported.
                renderingTail = true;
                // The last source frame that counts, measured from the jump: 100000 frames fed
                // before and 300 read now give 100300, whatever silence follows.
                tailEndFed = fedSinceJump + got;
            }
            const float* in[2] = {inputLeft.data(), inputRight.data()};
            stretcher->process(in, static_cast<std::size_t>(feed), false);
            fedSinceJump += feed;
        }
        const int available = std::max(stretcher->available(), 0);
        const int n = std::min(available, outFrames);
        float* out[2] = {outputLeft.data(), outputRight.data()};
        produced = n > 0 ? static_cast<int>(stretcher->retrieve(out, static_cast<std::size_t>(n))) : 0;
        // Output frames are turned back into source frames: 1024 at half speed have used up 512.
        // This is what makes the count comparable with fedSinceJump and tailEndFed.
        playedSinceJump += produced * s;
        stretchInputLatency.store(
            static_cast<std::int32_t>(std::lround(std::max(fedSinceJump - playedSinceJump, 0.0))));
        stretchOutputLatency.store(std::max(stretcher->available(), 0));
    }

    // A quarter sine from near 0 to near 1. The position is kept between calls, so the fade runs
    // on when a chunk is shorter than it.
    for (int k = 0; k < produced && fadeInPosition < fadeInLength; ++k, ++fadeInPosition) {
        const auto g = static_cast<float>(std::sin((static_cast<double>(fadeInPosition) + 0.5) *
                                                   (std::numbers::pi / 2.0) / static_cast<double>(fadeInLength)));
        outputLeft[static_cast<std::size_t>(k)] *= g;
        outputRight[static_cast<std::size_t>(k)] *= g;
    }
    chunkFrames.resize(static_cast<std::size_t>(produced));
    for (int i = 0; i < produced; ++i)
        chunkFrames[static_cast<std::size_t>(i)] = {outputLeft[static_cast<std::size_t>(i)],
                                                    outputRight[static_cast<std::size_t>(i)]};
    const std::uint64_t room = ring->capacity - ring->Queued();
    const std::uint64_t write = ring->writeIndex.load(std::memory_order_relaxed);
    const auto n = static_cast<std::uint64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(produced), room));
    // The indices run on without wrapping and the mask picks the slot: with 65536 frames, index
    // 65540 is slot 4. The frames are written before the index is released, so the audio thread
    // does not see an index whose frames are not there yet.
    for (std::uint64_t i = 0; i < n; ++i) ring->frames[(write + i) & ring->mask] = chunkFrames[i];
    ring->writeIndex.store(write + n, std::memory_order_release);

    if (renderingTail && (!stretcher || playedSinceJump >= tailEndFed)) {
        // Everything the track had is in the ring: the audio thread stops the
        // transport once it has played up to here.
        endIndex.store(write + n);
        // Set after the index, so an audio thread that sees the flag also sees where the end is.
        // While it is set the loop renders nothing more.
        endArmed.store(true);
    }
}

// ---- Output stage (audio thread) ----

void PracticeToolService::RenderPostChain(float** outputs, int numFrames) QM_NONBLOCKING {
    // Audio thread, engine mutex held: allocation-free and lock-free; the
    // render thread is never waited for.
    if (outputs == nullptr || outputs[0] == nullptr || outputs[1] == nullptr || numFrames <= 0 ||
        outputScratch.empty() || transportState.load(std::memory_order_relaxed) != kPlaying || !ring)
        return;
    RenderRing& r = *ring;
    const auto g = static_cast<float>(gain.load(std::memory_order_relaxed));
    const auto b = static_cast<float>(balance.load(std::memory_order_relaxed));
    // Balance turns down the opposite side and does not raise the near one: at 0.25 with gain 1
    // the left plays at 0.75 and the right at 1.
    const float leftGain = b > 0.0f ? (1.0f - b) * g : g;
    const float rightGain = b < 0.0f ? (1.0f + b) * g : g;
    const auto scratchFrames = static_cast<int>(outputScratch.size());

    // A block larger than the scratch is taken in pieces: 1200 frames with a scratch of 512 go as
    // 512, 512 and 176.
    for (int offset = 0; offset < numFrames;) {
        const int n = std::min(numFrames - offset, scratchFrames);
        const std::uint32_t generation = r.generation.load(std::memory_order_acquire);
        std::uint64_t read = r.readIndex.load(std::memory_order_relaxed);
        if (generation != r.readerGeneration.load(std::memory_order_relaxed)) {
            r.readerGeneration.store(generation, std::memory_order_relaxed);
            // The difference is unsigned, so a mark behind the read index becomes a huge number
            // and is refused. With read at 9000 and a mark of 8000 the reader stays where it is
            // and does not replay old frames.
            const std::uint64_t mark = r.flushMark.load(std::memory_order_acquire);
            if (mark - read <= r.capacity) read = mark;
        }
        const std::uint64_t write = r.writeIndex.load(std::memory_order_acquire);
        const auto k = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), write - read));
        for (int i = 0; i < k; ++i)
            outputScratch[static_cast<std::size_t>(i)] = r.frames[(read + static_cast<std::uint64_t>(i)) & r.mask];
        read += static_cast<std::uint64_t>(k);
        // Released after the copy, since this gives the slots back to the render thread, which may
        // overwrite them at once.
        r.readIndex.store(read, std::memory_order_release);

        // eqEnabled is no atomic; the engine mutex held here is what keeps a switch from the
        // message thread out of the middle of a block.
        if (eqEnabled && k > 0 && eqLeft.size() >= static_cast<std::size_t>(k)) {
            for (int i = 0; i < k; ++i) {
                eqLeft[static_cast<std::size_t>(i)] = outputScratch[static_cast<std::size_t>(i)].left;
                eqRight[static_cast<std::size_t>(i)] = outputScratch[static_cast<std::size_t>(i)].right;
            }
            float* eq[2] = {eqLeft.data(), eqRight.data()};
            equalizer.Process(eq, eq, k);
            for (int i = 0; i < k; ++i)
                outputScratch[static_cast<std::size_t>(i)] = {eqLeft[static_cast<std::size_t>(i)],
                                                              eqRight[static_cast<std::size_t>(i)]};
        }
        float* left = outputs[0] + offset;
        float* right = outputs[1] + offset;
        for (int i = 0; i < k; ++i) {
            // Added to what the buffer already holds, so the track is mixed with the signal and
            // does not replace it.
            left[i] += leftGain * outputScratch[static_cast<std::size_t>(i)].left;
            right[i] += rightGain * outputScratch[static_cast<std::size_t>(i)].right;
        }

        if (endArmed.load(std::memory_order_acquire) && read >= endIndex.load(std::memory_order_acquire)) {
            // The last rendered frame of the track has been heard: stop and
            // rewind; the render thread takes the rewind as a seek to 0.
            endArmed.store(false, std::memory_order_relaxed);
            transportState.store(kStopped, std::memory_order_relaxed);
            seekTargetSeconds.store(0.0, std::memory_order_relaxed);
            seekPending.store(true, std::memory_order_release);
            playbackEnded.store(true, std::memory_order_release);
            // Raised after the seek has been stored, so a render thread that sees the new count
            // finds the rewind too. Nobody is notified from here; the render thread notices when
            // its timed wait runs out.
            changeCounter.fetch_add(1, std::memory_order_acq_rel);
            return;
        }
        // The count covers the rest of the whole block, not just this piece: 200 frames ready for
        // a block of 512 add 312.
        if (k < n) {
            // Underrun: the rest of the block stays silent.
            underrunFrames.fetch_add(static_cast<std::uint64_t>(numFrames - offset - k), std::memory_order_relaxed);
            return;
        }
        offset += n;
    }
}

}  // namespace raredazo
