/*
 * Convolves the input with a room impulse read from an audio file and mixes the result with the
 * dry signal. A load parses the file into a source set, resamples it to the engine rate as the
 * playback set and builds four convolvers from that: two straight paths and two cross paths for
 * true stereo. Changes of quality or latency mode wait in atomics until a rebuild record is taken,
 * built and committed. A load or a commit swaps convolvers through one hand-over, after which the
 * audio path plays the replaced ones under a fading tail. A generation count discards records
 * overtaken by a load or Prepare.
 */
#include "engine/effects/cabinets/IRReverbEffect.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <system_error>
#include <utility>

#include "engine/effects/cabinets/IRWav.h"
#include "engine/effects/cabinets/ImpulseLoadLog.h"
#include "engine/effects/cabinets/ImpulseResampler.h"
#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/framework/OnePole.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/RealtimeParallel.h"
#include "engine/foundation/SessionLog.h"

namespace raredazo {

namespace {

// Length in samples of the fade at the end of each impulse, about 43 ms at 48 kHz. An impulse
// shorter than this is faded over its whole length.
constexpr std::uint64_t kFadeLength = 2048;

// One line: the text, the path and, when the reader gave one, its reason.
void LogReverb(const char* text, const std::filesystem::path& path, const std::string& why = {}) {
    LogImpulseLoad("[IRReverbEffect] ", text, path, why);
}

using effect_math::Finite;

}  // namespace

IRReverbEffect::IRReverbEffect() = default;
IRReverbEffect::~IRReverbEffect() {
    // The convolvers are members and are destroyed right after this body, so a lane still running
    // on them has to finish first.
    SettleLane();
}

// A pair's second lane may still run on the dual-lane worker after a block
// that stopped waiting for it; whatever touches the convolvers outside the
// audio callback waits for it first.
void IRReverbEffect::SettleLane() const {
    // The worker is asked by this effect's pointer, the same one RunPair passes along with each
    // pair.
    rtparallel::DualLaneExecutor::Instance().Release(this);
}

// ---------------------------------------------------------------------------
// Parameters

void IRReverbEffect::SetRebuildSetting(std::atomic<std::int32_t>& pending, std::int32_t current,
                                       std::int32_t requested) {
    // -1 means nothing is pending, so asking for the current value cancels an earlier request.
    // With quality 1 playing, a request for 2 stores 2, and going back to 1 stores -1.
    const std::int32_t next = requested == current ? -1 : requested;
    // The exchange returns the old value, so repeating a request does not count another rebuild.
    // Without a resource the value just stays pending until a load or Prepare takes it.
    if (pending.exchange(next) != next && HasResource()) DeferredRebuild::Requests().fetch_add(1);
}

void IRReverbEffect::SetParam(const std::string& key, double value) {
    const std::size_t row = RowIndex(ir_reverb::kParams, key);
    if (row == ir_reverb::kParams.size()) {
        // "enabled" has no row in the table. NaN is ignored, since comparing it with 0.5 would
        // give false and switch the reverb off.
        if (key == "enabled" && !std::isnan(value)) enabled = value > 0.5;
        return;
    }
    const std::optional<double> stored = StoredValue(ir_reverb::kParams[row], value);
    if (!stored) return;
    const double v = *stored;
    switch (row) {
        case Row("mix"):
            mix_ = v;
            break;
        case Row("outputGain"):
            // Decibels are stored as a linear factor, so 6 dB becomes about 1.995; GetParam
            // converts back with the logarithm.
            outputGain_ = std::pow(10.0, v / 20.0);
            break;
        case Row("tone"):
            tone_ = static_cast<float>(v);
            UpdateToneCoefficient();
            break;
        case Row("quality"):
            SetRebuildSetting(pendingQuality_, quality_, static_cast<std::int32_t>(v));
            break;
        case Row("lowLatency"):
            SetRebuildSetting(pendingLowLatency_, lowLatency_ ? 1 : 0, v != 0.0 ? 1 : 0);
            break;
        default:
            break;
    }
}

double IRReverbEffect::GetParam(const std::string& key) const {
    if (key == "mix") return mix_;
    if (key == "outputGain") return 20.0 * std::log10(outputGain_);
    if (key == "enabled") return enabled ? 1.0 : 0.0;
    if (key == "tone") return tone_;
    if (key == "quality") {
        // A pending value wins over the playing one, so a caller reads back what it set even
        // before the rebuild is committed.
        const std::int32_t p = pendingQuality_.load();
        return p >= 0 ? p : quality_;
    }
    if (key == "lowLatency") {
        const std::int32_t p = pendingLowLatency_.load();
        return p >= 0 ? p : (lowLatency_ ? 1 : 0);
    }
    return 0.0;
}

void IRReverbEffect::UpdateToneCoefficient() {
    // A coefficient of exactly 1 makes ProcessChunk skip the tone filter altogether.
    if (tone_ >= 1.0f) {
        toneCoefficient_ = 1.0f;
        return;
    }
    // The cutoff rises linearly with the tone: 0 gives 1500 Hz and 0.5 gives 10750 Hz. The
    // coefficient depends on the sample rate too, which is why Prepare computes it again.
    const double hz = 1500.0 + 18500.0 * static_cast<double>(tone_);
    toneCoefficient_ =
        static_cast<float>(OnePoleSmoothingCoefficient(2.0 * std::numbers::pi * hz, std::max(1.0, sampleRate)));
}

// ---------------------------------------------------------------------------
// Impulses

bool IRReverbEffect::LoadWavFile(const std::filesystem::path& path, ParsedFile& parsed) const {
    IRWavData data;
    std::string why;
    if (!irwav::LoadAudioFile(path, data, &why)) {
        LogReverb("Failed to parse audio data from: ", path, why);
        return false;
    }
    if (data.channels == 0) {
        LogReverb("ERROR: IR file has no audio channels: ", path);
        return false;
    }
    auto set = std::make_shared<ImpulseSet>();
    const std::size_t channels = data.channels;
    const std::size_t frames = data.samples.size() / channels;
    auto channel = [&](std::size_t c) {
        std::vector<float> out(frames);
        // Samples are interleaved by frame: in a two-channel file, channel 1 of frame 3 is at
        // index 7.
        for (std::size_t i = 0; i < frames; ++i) out[i] = data.samples[i * channels + c];
        return out;
    };
    bool trueStereo = false;
    if (channels == 1) {
        // A mono file feeds both straight paths. The copy has to come before the move on the next
        // line, which gives the samples away.
        set->impulses[0] = data.samples;
        set->impulses[3] = std::move(data.samples);
    } else if (channels < 4) {
        // Two or three channels give a plain stereo reverb from the first two; a third channel is
        // not used.
        set->impulses[0] = channel(0);
        set->impulses[3] = channel(1);
    } else {
        // With four or more channels, the first four become paths 0 to 3 in file order and later
        // ones are ignored. A file without frames is refused by the check below.
        for (std::size_t c = 0; c < 4; ++c) set->impulses[c] = channel(c);
        trueStereo = frames > 0;
        if (!trueStereo) LogReverb("WARNING: 4-channel IR file has empty channels: ", path);
    }
    if (set->impulses[0].empty() || set->impulses[3].empty()) {
        LogReverb("ERROR: IR file missing required stereo channels: ", path);
        return false;
    }
    parsed.set = std::move(set);
    parsed.trueStereo = trueStereo;
    parsed.sampleRate = data.sampleRate;
    parsed.channels = data.channels;
    return true;
}

std::shared_ptr<const IRReverbEffect::ImpulseSet> IRReverbEffect::PlaybackSet(
    const std::shared_ptr<const ImpulseSet>& source, bool trueStereo, double impulseRate, double engineRate) {
    // Rates within 1 Hz of each other share the source set without a copy. A 44100 Hz impulse in a
    // 48000 Hz engine differs by 3900 and is resampled into a new set, leaving the source intact
    // for later rate changes.
    if (!source || std::abs(impulseRate - engineRate) <= 1.0) return source;
    auto set = std::make_shared<ImpulseSet>();
    for (int path : {0, 3, 1, 2}) {
        // The cross paths stay empty unless the file is true stereo, and BuildConvolvers does not
        // read them in that case.
        if ((path == 1 || path == 2) && !trueStereo) continue;
        set->impulses[path] = source->impulses[path];
        if (!ResampleImpulseForConvolution(set->impulses[path], impulseRate, engineRate)) return nullptr;
    }
    return set;
}

bool IRReverbEffect::SourceUsable() const {
    return source_ && !source_->impulses[0].empty() && !source_->impulses[3].empty();
}

bool IRReverbEffect::EnsurePlaybackImpulses() {
    // The cached set counts as current when both rates match. The file itself is not compared, so
    // a load has to replace or clear the cache.
    if (playback_ && playbackEngineRate_ == sampleRate && playbackImpulseRate_ == impulseRate_) return true;
    auto set = PlaybackSet(source_, trueStereo_, impulseRate_, sampleRate);
    if (!set) return false;
    playback_ = std::move(set);
    playbackEngineRate_ = sampleRate;
    playbackImpulseRate_ = impulseRate_;
    return true;
}

// Copies at most maxLength samples and fades the end linearly to zero, even when nothing was cut
// off. A fade of 5 samples multiplies them by 1, 0.75, 0.5, 0.25 and 0.
std::vector<float> IRReverbEffect::TruncateAndFade(const std::vector<float>& impulse, std::uint64_t maxLength,
                                                   std::uint64_t fadeLength) {
    if (impulse.empty() || maxLength == 0) return {};
    const std::uint64_t length = std::min<std::uint64_t>(maxLength, impulse.size());
    std::vector<float> out(impulse.begin(), impulse.begin() + static_cast<std::ptrdiff_t>(length));
    const std::uint64_t fade = std::min(length, fadeLength);
    // A fade of one sample would divide by zero below, so it is left out.
    if (fade > 1) {
        const std::uint64_t start = length - fade;
        const float denominator = static_cast<float>(fade - 1);
        for (std::uint64_t k = 0; k < fade; ++k) out[start + k] *= static_cast<float>(fade - 1 - k) / denominator;
    }
    return out;
}

// Cuts the used paths to one common length, scales them with one common gain and installs them. It
// is static and works from its arguments alone, so a rebuild record can run it without touching
// the effect. Exceptions come back as false.
bool IRReverbEffect::BuildConvolvers(const ConvolverBuildSettings& settings, const ImpulseSet& set, bool trueStereo,
                                     Convolvers& convolvers) {
    try {
        const double fs = settings.sampleRate;
        std::vector<int> used = {0, 3};
        if (trueStereo) used = {0, 3, 1, 2};
        // The shortest used path limits the common length, and an empty one fails the build.
        std::uint64_t c = std::numeric_limits<std::uint64_t>::max();
        for (int p : used) c = std::min<std::uint64_t>(c, set.impulses[p].size());
        if (c == 0) return false;

        double seconds = 0.0;
        switch (static_cast<IRQuality>(settings.quality)) {
            case IRQuality::Economy:
                seconds = 1.5;
                break;
            case IRQuality::Standard:
                seconds = 3.0;
                break;
            case IRQuality::High:
                seconds = 6.0;
                break;
            // Other grades, Full among them, leave the limit at 0, which means the impulse is not
            // shortened.
            default:
                break;
        }
        const double capValue = std::max(0.0, fs * seconds);
        // The upper bound keeps the conversion to an integer in range. Standard at 48 kHz gives
        // 144000 samples.
        const auto cap = static_cast<std::uint64_t>(std::min(capValue, 1e15));
        // An impulse that fits within the limit keeps its full length; the energy search runs just
        // for longer ones.
        if (cap != 0 && cap < c) {
            const std::uint64_t m = std::min(set.impulses[0].size(), set.impulses[3].size());
            double energy = 0.0;
            for (std::uint64_t j = 0; j < m; ++j)
                for (int p : used) energy += static_cast<double>(set.impulses[p][j]) * set.impulses[p][j];
            // A nearly silent impulse has no meaningful energy point, so the time limit alone
            // decides.
            std::uint64_t e = m;
            if (energy >= 1e-10) {
                double running = 0.0;
                for (std::uint64_t j = 0; j < m; ++j) {
                    for (int p : used) running += static_cast<double>(set.impulses[p][j]) * set.impulses[p][j];
                    if (running >= kImpulseEnergyKept * energy) {
                        // Keeps 256 samples past the point where the summed energy of the used
                        // paths reaches the wanted share. For Economy at 48 kHz the limit is
                        // 72000: a point at 50000 gives 50256 samples, while one at 90000 is cut
                        // to 72000.
                        e = std::min(j + 256, m);
                        break;
                    }
                }
            }
            c = std::min(e, cap);
        }

        std::array<std::vector<float>, 4> cut;
        double total = 0.0;
        for (int p : used) {
            cut[p] = TruncateAndFade(set.impulses[p], c, kFadeLength);
            for (float v : cut[p]) total += static_cast<double>(v) * v;
        }
        // An impulse of the same shape has twice the samples, and so twice the energy, at 96 kHz.
        // The energy term and this factor each contribute about 0.707, and the halved gain offsets
        // the doubled number of terms in the convolution.
        const double k = fs > 0.0 ? std::sqrt(48000.0 / fs) : 1.0;
        // The energy is that of the cut and faded paths, halved for the two output sides. Near
        // silence the gain stays 1, which avoids dividing by almost nothing. Sharing one gain
        // preserves the level balance between paths.
        const auto gain = static_cast<float>(total <= 2e-12 ? 1.0 : k / std::sqrt(total / 2.0));
        for (int p : used)
            for (float& v : cut[p]) v *= gain;

        // Convolver order: LL (path 0), RR (path 3), RL (path 1), LR (path 2).
        const int pathOf[4] = {0, 3, 1, 2};
        for (int i = 0; i < 4; ++i) {
            convolvers[i].allowNonUniform = settings.lowLatency;
            if (i >= 2 && !trueStereo) {
                // An unused cross convolver is replaced by an empty one, so nothing from an
                // earlier true-stereo impulse stays behind.
                convolvers[i] = RealtimeConvolver{};
                continue;
            }
            if (!convolvers[i].SetImpulse(cut[pathOf[i]], settings.blockSize)) return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Combines the playing settings with the requested ones when usePending is set, without clearing
// the requests. LoadResource and the rebuilds build this way first, and adopt the values only
// after success.
IRReverbEffect::ConvolverBuildSettings IRReverbEffect::Settings(bool usePending) const {
    ConvolverBuildSettings s;
    s.sampleRate = sampleRate;
    s.blockSize = maxBlockSize;
    const std::int32_t q = usePending ? pendingQuality_.load() : -1;
    const std::int32_t l = usePending ? pendingLowLatency_.load() : -1;
    s.quality = q >= 0 ? q : quality_;
    s.lowLatency = l >= 0 ? l != 0 : lowLatency_;
    return s;
}

void IRReverbEffect::TakePendingSettings() {
    // Exchanging with -1 reads and clears the request in one step, so a value stored at the same
    // moment is either taken here or left pending.
    const std::int32_t q = pendingQuality_.exchange(-1);
    if (q >= 0) quality_ = q;
    const std::int32_t l = pendingLowLatency_.exchange(-1);
    if (l >= 0) lowLatency_ = l != 0;
}

bool IRReverbEffect::LoadResource(const std::filesystem::path& path) {
    // The convolvers are swapped further down, so a lane still using them has to finish first.
    SettleLane();
    try {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::status(path, ec)) || ec) {
            LogReverb("ERROR: IR file not found: ", path);
            return false;
        }
        // Everything is parsed and built into locals first; a failure leaves
        // the reverb as it was.
        ParsedFile parsed;
        if (!LoadWavFile(path, parsed)) {
            LogReverb("ERROR: Failed to load/parse IR WAV file: ", path);
            return false;
        }
        std::shared_ptr<const ImpulseSet> playback;
        Convolvers built;
        // Before Prepare there is no engine rate or block size to build for. The parsed file is
        // then just stored, and Prepare builds the convolvers.
        if (prepared_) {
            playback =
                maxBlockSize > 0 ? PlaybackSet(parsed.set, parsed.trueStereo, parsed.sampleRate, sampleRate) : nullptr;
            if (!playback || !BuildConvolvers(Settings(true), *playback, parsed.trueStereo, built)) {
                LogReverb("ERROR: Failed to initialize convolvers for: ", path);
                return false;
            }
        }
        // The old file's convolvers fade out (as true stereo if it was).
        if (prepared_) HandOver(built);
        // HandOver has to come before these assignments, because it records the old trueStereo_
        // for the outgoing sound.
        source_ = std::move(parsed.set);
        trueStereo_ = parsed.trueStereo;
        impulseRate_ = parsed.sampleRate;
        channels_ = parsed.channels;
        path_ = path;
        // A rebuild record taken before this load carries the old number and is refused at commit,
        // so it cannot bring the previous file back.
        ++generation_;
        TakePendingSettings();
        // Clears the set of the old file. With equal rates, EnsurePlaybackImpulses would otherwise
        // accept it for the new one.
        playback_.reset();
        if (prepared_) {
            playback_ = std::move(playback);
            playbackEngineRate_ = sampleRate;
            playbackImpulseRate_ = impulseRate_;
        }
        return true;
    } catch (const std::exception&) {
        LogReverb("ERROR: Failed to load/parse IR WAV file: ", path);
        return false;
    }
}

// ---------------------------------------------------------------------------
// Lifecycle and rebuilds

void IRReverbEffect::Prepare(double fs, int maxBlock) {
    // The negated comparison also rejects NaN, and bad arguments leave the earlier state
    // untouched.
    if (!(fs > 0.0) || !std::isfinite(fs) || maxBlock < 1) return;
    rtparallel::DualLaneExecutor::EnsureStarted();
    SettleLane();
    maxBlockSize = maxBlock;
    sampleRate = fs;
    prepared_ = true;
    const auto frames = static_cast<std::size_t>(maxBlock);
    inLeft_.assign(frames, 0.0f);
    inRight_.assign(frames, 0.0f);
    for (auto& w : wet_) w.assign(frames, 0.0f);
    for (auto& w : outgoingWet_) w.assign(frames, 0.0f);
    tailFade_.Prepare(fs);
    // These convolvers were built for the previous rate and block size, so the old tail is
    // dropped.
    outgoing_ = Convolvers{};
    pairLanes_.Prepare(maxBlock);
    ++generation_;
    toneState_[0] = toneState_[1] = 0.0f;
    // Pending requests become the current settings here, so the build below can use
    // Settings(false) and no separate rebuild is needed for them.
    TakePendingSettings();
    UpdateToneCoefficient();
    if (SourceUsable()) {
        try {
            if (EnsurePlaybackImpulses()) BuildConvolvers(Settings(false), *playback_, trueStereo_, convolvers_);
        } catch (const std::exception&) {
        }
    }
}

void IRReverbEffect::Reset() {
    SettleLane();
    for (auto& c : convolvers_) c.Reset();
    toneState_[0] = toneState_[1] = 0.0f;
    // The outgoing tail is ended instead of cleared, and its convolvers are collected by the next
    // rebuild cycle.
    if (tailFade_.Active()) EndFade();
}

// The playing convolvers become the outgoing sound, whose tail fades out while
// `fresh` takes their place and starts from silence; `fresh` comes back with
// what faded out before, if anything, to be freed off the audio thread.
void IRReverbEffect::HandOver(Convolvers& fresh) {
    // Read before the swaps, so that it describes the sound that was playing until now.
    const bool playing = HasResource();
    // With O outgoing, P playing and F fresh, the first swap makes P outgoing and the second makes
    // F play, leaving O in `fresh` for the caller to free.
    std::swap(outgoing_, convolvers_);
    std::swap(convolvers_, fresh);
    outgoingTrueStereo_ = trueStereo_;
    if (playing) {
        tailFade_.Start();
    } else {
        tailFade_.Stop();
    }
}

bool IRReverbEffect::HoldsOutgoing() const {
    return std::any_of(outgoing_.begin(), outgoing_.end(), [](const RealtimeConvolver& c) { return c.ready; });
}

// The outgoing tail is silent now, or no longer heard: the next rebuild cycle
// takes its convolvers away. Audio path too: it only counts.
void IRReverbEffect::EndFade() noexcept {
    tailFade_.Stop();
    DeferredRebuild::Requests().fetch_add(1);
}

// One record can carry two independent jobs: building convolvers for pending settings and taking
// away those that have faded out. It is null when there is neither.
std::unique_ptr<DeferredRebuild> IRReverbEffect::TakeDeferredRebuild() {
    try {
        std::unique_ptr<ConvolverRebuild> record;
        const bool pending = pendingQuality_.load() >= 0 || pendingLowLatency_.load() >= 0;
        if (pending && HasResource() && SourceUsable() && maxBlockSize > 0 && EnsurePlaybackImpulses()) {
            record = std::make_unique<ConvolverRebuild>();
            // The record holds its own copy of the settings and shares the impulse set, so Build
            // can run while the effect goes on playing, and a load meanwhile does not free the
            // samples under it.
            record->generation = generation_;
            record->settings = Settings(true);
            record->trueStereo = trueStereo_;
            record->impulses = playback_;
        }
        // While the fade runs, the audio path still plays these convolvers. Once it has ended, a
        // lane may still be finishing its last block, hence the wait before the move.
        if (!tailFade_.Active() && HoldsOutgoing()) {
            SettleLane();
            if (!record) record = std::make_unique<ConvolverRebuild>();
            record->retired = std::make_unique<Convolvers>(std::move(outgoing_));
        }
        return record;
    } catch (const std::exception&) {
        return nullptr;
    }
}

void IRReverbEffect::ConvolverRebuild::Build() {
    // A record made only to carry away retired convolvers has no impulses.
    if (!impulses) return;
    try {
        auto fresh = std::make_unique<Convolvers>();
        // The result is stored only when the whole build succeeded; otherwise
        // CommitDeferredRebuild finds no convolvers and keeps the playing ones.
        if (BuildConvolvers(settings, *impulses, trueStereo, *fresh)) convolvers = std::move(fresh);
    } catch (const std::exception&) {
        convolvers.reset();
    }
}

void IRReverbEffect::CommitDeferredRebuild(DeferredRebuild& rebuild) {
    SettleLane();
    auto* record = dynamic_cast<ConvolverRebuild*>(&rebuild);
    // A different generation means that a load or Prepare came in between, so the convolvers may
    // belong to another file, rate or block size.
    if (record == nullptr || !record->convolvers || record->generation != generation_) return;
    const ConvolverBuildSettings now = Settings(true);
    // Settings changed again since the record was taken make it stale. If it was built for quality
    // 2 and 3 is now pending, it is dropped and 3 stays pending for a later cycle.
    if (now.quality != record->settings.quality || now.lowLatency != record->settings.lowLatency) return;
    HandOver(*record->convolvers);
    quality_ = record->settings.quality;
    lowLatency_ = record->settings.lowLatency;
    std::int32_t expected = record->settings.quality;
    // Clears the request only if it is still the value just installed, so a newer one arriving
    // meanwhile survives. If nothing was pending, the exchange fails and changes nothing.
    pendingQuality_.compare_exchange_strong(expected, -1);
    expected = record->settings.lowLatency ? 1 : 0;
    pendingLowLatency_.compare_exchange_strong(expected, -1);
}

// ---------------------------------------------------------------------------
// Audio path

// Real-time safe: no allocation, no locks; long blocks run in prepared-size chunks.
void IRReverbEffect::Process(float** in, float** out, int n) QM_NONBLOCKING {
    if (out == nullptr || n <= 0) return;
    const int chunk = maxBlockSize > 0 ? maxBlockSize : n;
    // With a prepared size of 512, a block of 1200 runs as 512, 512 and 176 samples.
    for (int done = 0; done < n; done += chunk) {
        const int d = std::min(chunk, n - done);
        // Missing channels stay null instead of being offset, so ProcessChunk can still recognise
        // them.
        const float* inL = (in != nullptr && in[0] != nullptr) ? in[0] + done : nullptr;
        const float* inR = (in != nullptr && in[1] != nullptr) ? in[1] + done : nullptr;
        ProcessChunk(inL, inR, out[0] != nullptr ? out[0] + done : nullptr, out[1] != nullptr ? out[1] + done : nullptr,
                     d);
    }
}

void IRReverbEffect::RunPair(RealtimeConvolver& a, const float* inA, float* outA, RealtimeConvolver& b,
                             const float* inB, float* outB, int n) noexcept {
    pairLanes_.Run(this, a, inA, outA, b, inB, outB, n);
}

void IRReverbEffect::ProcessChunk(const float* inL, const float* inR, float* outL, float* outR, int n) noexcept {
    // A missing right input takes the left one, so a mono source drives both sides.
    const float* right = inR != nullptr ? inR : inL;
    if (!prepared_ || !enabled || !HasResource() || n > static_cast<int>(inLeft_.size())) {
        for (int j = 0; j < n; ++j) {
            if (outL) outL[j] = inL != nullptr ? Finite(inL[j]) : 0.0f;
            if (outR) outR[j] = right != nullptr ? Finite(right[j]) : 0.0f;
        }
        // The bypassed path does not play the old tail, so the fade ends here and its convolvers
        // can be collected.
        if (tailFade_.Active()) EndFade();
        return;
    }
    // Non-finite input is taken as silence so it never reaches a convolver or the tone filter.
    for (int j = 0; j < n; ++j) {
        // The copy also serves as the dry signal in the mix below, so input and output may share
        // buffers.
        inLeft_[j] = inL != nullptr ? Finite(inL[j]) : 0.0f;
        inRight_[j] = right != nullptr ? Finite(right[j]) : 0.0f;
    }
    RunPair(convolvers_[0], inLeft_.data(), wet_[0].data(), convolvers_[1], inRight_.data(), wet_[1].data(), n);
    // Cross paths carry each input to the opposite side: convolver 2 takes the right input and
    // adds to the left output, convolver 3 the reverse. Dual mono leaves them out to keep the
    // channels apart.
    const bool cross = trueStereo_ && !dualMono_;
    if (cross)
        RunPair(convolvers_[2], inRight_.data(), wet_[2].data(), convolvers_[3], inLeft_.data(), wet_[3].data(), n);
    // Replaced convolvers play on under the fade, fed the same input.
    const bool fading = tailFade_.Active();
    // The outgoing sound uses its own layout flag, so a true-stereo file fades out with its cross
    // paths even when a plain stereo one replaces it.
    const bool outgoingCross = fading && outgoingTrueStereo_ && !dualMono_;
    auto& old = outgoingWet_;
    if (fading) RunPair(outgoing_[0], inLeft_.data(), old[0].data(), outgoing_[1], inRight_.data(), old[1].data(), n);
    if (outgoingCross)
        RunPair(outgoing_[2], inRight_.data(), old[2].data(), outgoing_[3], inLeft_.data(), old[3].data(), n);

    const float d = toneCoefficient_;
    // The output gain scales the wet part alone. A mix of 0.3 with a gain of 2 gives 0.6 wet and
    // 0.7 dry.
    const float wetGain = static_cast<float>(mix_ * outputGain_);
    const float dryGain = static_cast<float>(1.0 - mix_);
    for (int j = 0; j < n; ++j) {
        float wl = wet_[0][j];
        float wr = wet_[1][j];
        if (cross) {
            wl += wet_[2][j];
            wr += wet_[3][j];
        }
        if (fading) {
            // Taken once per sample and used for both sides, so the tail fades equally left and
            // right.
            const float g = tailFade_.Next();
            wl += g * (outgoingCross ? old[0][j] + old[2][j] : old[0][j]);
            wr += g * (outgoingCross ? old[1][j] + old[3][j] : old[1][j]);
        }
        // The tone filter comes after the sum, so new and outgoing sound share one state and a
        // hand-over does not restart it. With a coefficient of 0.25, a step from 0 to 1 gives
        // 0.25, then 0.4375.
        if (d < 1.0f) {
            toneState_[0] += (wl - toneState_[0]) * d;
            toneState_[1] += (wr - toneState_[1]) * d;
            wl = toneState_[0];
            wr = toneState_[1];
        }
        if (outL) outL[j] = Finite(wetGain * wl + dryGain * inLeft_[j]);
        if (outR) outR[j] = Finite(wetGain * wr + dryGain * inRight_[j]);
    }
    // `fading` was read before the loop, so this holds just for the chunk in which the fade ran
    // out, and the request is counted once.
    if (fading && !tailFade_.Active()) EndFade();
}

}  // namespace raredazo
