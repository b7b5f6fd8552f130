/*
 * Runs a stereo signal through one or two impulse-response slots and shapes, mixes and levels the
 * result. Loading reads files into slot impulses, moves the playing convolvers aside and builds
 * new ones, and the audio path then crossfades between the two sets. Settings that need new
 * convolvers wait in atomics until a load, a Prepare or a deferred rebuild takes them up. A
 * deferred rebuild is taken as a record of copies, built apart from the effect and committed only
 * if it still matches. Code that touches convolvers outside the audio path first waits for the
 * second processing lane.
 */
#include "engine/effects/cabinets/IRCabEffect.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <optional>
#include <system_error>
#include <utility>

#include "engine/effects/cabinets/IRWav.h"
#include "engine/effects/cabinets/ImpulseLoadLog.h"
#include "engine/effects/cabinets/ImpulseResampler.h"
#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/framework/ResourceRef.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/RealtimeParallel.h"
#include "engine/foundation/SessionLog.h"

namespace raredazo {

namespace {

constexpr const char* kCabLogPrefix = "[IRCabEffect] ";

// One line: the text, the path and, when the reader gave one, its reason.
void LogCab(const char* text, const std::filesystem::path& path, const std::string& why = {}) {
    LogImpulseLoad(kCabLogPrefix, text, path, why);
}

// The error_code overload keeps a failed lookup from throwing; a path whose status cannot be read
// counts as missing.
bool PathExists(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status);
}

// A gain of 0 would give minus infinity, so GetParam floors the slot gains at 1e-9 (-180 dB)
// before calling this.
double Db(double gain) {
    return 20.0 * std::log10(gain);
}
double GainFromDb(double db) {
    return std::pow(10.0, db / 20.0);
}

// Summed in double, because in float the small squares of a long tail would be rounded away
// against a large running total.
double SumOfSquares(const std::vector<float>& x) {
    double e = 0.0;
    for (float v : x) e += static_cast<double>(v) * v;
    return e;
}

void Scale(std::vector<float>& x, double gain) {
    const auto g = static_cast<float>(gain);
    for (float& v : x) v *= g;
}

using effect_math::Finite;

// A leading decimal integer (blanks and a sign allowed, trailing text ignored).
bool ParseSlotIndex(const std::string& text, int& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so a stale ERANGE
    // from an earlier call would reject a good number.
    errno = 0;
    const long parsed = std::strtol(begin, &end, 10);
    // No digits leaves end at begin. The explicit limits matter where long is 64 bits wide, since
    // the cast to int would otherwise change the value. On failure the caller's value stays
    // untouched, while "1abc" is accepted as 1.
    if (end == begin || errno == ERANGE || parsed < std::numeric_limits<std::int32_t>::min() ||
        parsed > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace

IRCabEffect::IRCabEffect() = default;
// The worker may still be using this object's convolvers, so the wait has to come before the
// members are destroyed.
IRCabEffect::~IRCabEffect() {
    SettleLane();
}

// A pair's second lane may still run on the dual-lane worker after a block
// that stopped waiting for it; whatever touches the convolvers or the lane's
// buffers outside the audio callback waits for it first.
void IRCabEffect::SettleLane() const {
    rtparallel::DualLaneExecutor::Instance().Release(this);
}

// ---------------------------------------------------------------------------
// Parameters and filter designs

bool IRCabEffect::SlotAUsable() const {
    // A stereo impulse needs both convolvers ready, a mono one is judged by the left alone. While
    // this is false ProcessChunk passes its input through, whatever slot B holds.
    const Slot& a = slots_[0];
    return a.convLeft.ready && (!a.impulse.stereo || a.convRight.ready);
}

bool IRCabEffect::SlotBActive() const {
    const Slot& b = slots_[1];
    return b.convLeft.ready && (!b.impulse.stereo || b.convRight.ready);
}

bool IRCabEffect::HasResource() const {
    return SlotAUsable() || slots_[1].convLeft.ready;
}

// The address of the atomic tells which setting is meant, and -1 in it means no request. Without
// an impulse there is nothing to rebuild, so the value is stored at once. Otherwise it waits: with
// quality 1 in use, a request for 3 stores 3 and raises the global counter, a repeat of 3 does not
// raise it again, and a return to 1 puts back -1.
void IRCabEffect::RequestRebuildSetting(std::atomic<std::int32_t>& pending, std::int32_t current,
                                        std::int32_t requested) {
    if (!HasResource()) {
        if (&pending == &pendingQuality_) quality_ = requested;
        if (&pending == &pendingNormalise_) normalise_ = requested != 0;
        if (&pending == &pendingLowLatency_) lowLatency_ = requested != 0;
        pending.store(-1);
        return;
    }
    const std::int32_t next = requested == current ? -1 : requested;
    if (pending.exchange(next) != next) DeferredRebuild::Requests().fetch_add(1);
}

void IRCabEffect::SetParam(const std::string& key, double value) {
    const std::size_t row = RowIndex(ir_cab::kParams, key);
    if (row == ir_cab::kParams.size()) {
        // Switches outside the catalogue: on above one half; NaN changes nothing.
        if (std::isnan(value)) return;
        const bool on = value > 0.5;
        if (key == "autoGainComp") {
            autoGainComp_ = on;
        } else if (key == "normalizeIR") {
            RequestRebuildSetting(pendingNormalise_, normalise_ ? 1 : 0, on ? 1 : 0);
        } else if (key == "enabled") {
            enabled = on;
        }
        return;
    }
    // An empty result means the row's rule refuses the value, for instance NaN for the mix, and
    // the setting stays as it was.
    const std::optional<double> stored = StoredValue(ir_cab::kParams[row], value);
    if (!stored) return;
    const double v = *stored;
    // Testing against zero relies on StoredValue having applied the switch threshold; a raw 0.3
    // would otherwise count as on.
    const bool on = v != 0.0;
    switch (row) {
        case Row("mix"):
            mix_ = v;
            break;
        case Row("irBlend"):
            irBlend_ = v;
            break;
        case Row("lowCutHz"):
            lowCutHz_ = v;
            UpdateCabFilterCoefficients();
            break;
        case Row("highCutHz"):
            highCutHz_ = v;
            UpdateCabFilterCoefficients();
            break;
        case Row("slotAGain"):
            // Level rows arrive in dB and are kept as linear factors, so 6 dB is stored as about
            // 1.995. GetParam converts back.
            slotGain_[0] = GainFromDb(v);
            break;
        case Row("slotBGain"):
            slotGain_[1] = GainFromDb(v);
            break;
        case Row("slotAPan"):
            slotPan_[0] = v;
            break;
        case Row("slotBPan"):
            slotPan_[1] = v;
            break;
        case Row("slotBOffset"):
            // The row's limit of 10 ms either way matches the 0.01 s of history that
            // IrSlotAlignment::Prepare reserves. Widening the range without a longer ring would
            // read samples already overwritten.
            alignment_.targetOffsetMs = v;
            break;
        case Row("lrSplit"):
            lrSplit_ = on;
            break;
        case Row("slotAPolarity"):
            slotPolarity_[0] = on;
            break;
        case Row("slotBPolarity"):
            slotPolarity_[1] = on;
            break;
        case Row("outputGain"):
            outputGain_ = GainFromDb(v);
            break;
        case Row("quality"):
            RequestRebuildSetting(pendingQuality_, quality_, static_cast<std::int32_t>(v));
            break;
        case Row("lowLatency"):
            RequestRebuildSetting(pendingLowLatency_, lowLatency_ ? 1 : 0, on ? 1 : 0);
            break;
        case Row("air"):
            air_ = v;
            UpdateAirCoefficients();
            break;
        case Row("speakerDrive"):
            // Only the target moves here. ProcessChunk glides the drive in use toward it frame by
            // frame, which avoids a jump in level.
            drive_.targetDrive = v;
            break;
        case Row("airMode"):
            airMode_ = static_cast<int>(v);
            // A filter that the old mode left out still holds state from when it last ran.
            // Clearing both keeps that stale sound from coming out when the new mode brings it
            // back.
            airShelf_.Reset();
            airPeak_.Reset();
            break;
        case Row("micEmulation"):
            micEmulation_ = on;
            break;
        case Row("micRadialA"):
            micRadial_[0] = v;
            UpdateMicCoefficients();
            break;
        case Row("micProximityA"):
            micProximity_[0] = v;
            UpdateMicCoefficients();
            break;
        case Row("micRadialB"):
            micRadial_[1] = v;
            UpdateMicCoefficients();
            break;
        case Row("micProximityB"):
            micProximity_[1] = v;
            UpdateMicCoefficients();
            break;
        default:
            break;
    }
}

double IRCabEffect::GetParam(const std::string& key) const {
    // A waiting request is reported in place of the value in use, so a caller reads back what it
    // has just set even though the convolvers still follow the old setting.
    auto pendingOr = [](const std::atomic<std::int32_t>& pending, std::int32_t current) {
        const std::int32_t p = pending.load();
        return static_cast<double>(p >= 0 ? p : current);
    };
    if (key == "mix") return mix_;
    if (key == "irBlend") return irBlend_;
    if (key == "lowCutHz") return lowCutHz_;
    if (key == "highCutHz") return highCutHz_;
    if (key == "slotAGain") return Db(std::max(slotGain_[0], 1e-9));
    if (key == "slotBGain") return Db(std::max(slotGain_[1], 1e-9));
    if (key == "slotAPan") return slotPan_[0];
    if (key == "slotBPan") return slotPan_[1];
    if (key == "slotBOffset") return alignment_.targetOffsetMs;
    if (key == "lrSplit") return lrSplit_ ? 1.0 : 0.0;
    if (key == "slotAPolarity") return slotPolarity_[0] ? 1.0 : 0.0;
    if (key == "slotBPolarity") return slotPolarity_[1] ? 1.0 : 0.0;
    if (key == "autoGainComp") return autoGainComp_ ? 1.0 : 0.0;
    if (key == "normalizeIR") return pendingOr(pendingNormalise_, normalise_ ? 1 : 0);
    if (key == "outputGain") return Db(outputGain_);
    if (key == "enabled") return enabled ? 1.0 : 0.0;
    if (key == "quality") return pendingOr(pendingQuality_, quality_);
    if (key == "lowLatency") return pendingOr(pendingLowLatency_, lowLatency_ ? 1 : 0);
    if (key == "air") return air_;
    if (key == "speakerDrive") return drive_.targetDrive;
    if (key == "airMode") return airMode_;
    if (key == "micEmulation") return micEmulation_ ? 1.0 : 0.0;
    if (key == "micRadialA") return micRadial_[0];
    if (key == "micProximityA") return micProximity_[0];
    if (key == "micRadialB") return micRadial_[1];
    if (key == "micProximityB") return micProximity_[1];
    return 0.0;
}

void IRCabEffect::UpdateAirCoefficients() {
    const double fs = sampleRate;
    const double a = air_;
    // Amounts up to 0.0001 switch the stage off, so ProcessChunk skips both filters. The same exit
    // covers a sample rate that is not set yet; Prepare runs the design again once it is known.
    if (fs <= 0.0 || a < 0.0 || a <= 0.0001) {
        airActive_ = false;
        return;
    }
    double shelfDb, peakDb, q;
    if (a > 1.0) {
        shelfDb = 12.0;
        peakDb = 8.0;
        q = 0.5707387950452335;
    } else {
        // The gains grow with the amount: 0.5 gives a 6 dB shelf and a 4 dB peak. The shelf's Q
        // depends on its gain and is worked out anew with it.
        shelfDb = 12.0 * a;
        peakDb = 8.0 * a;
        q = biquad::ShelfQ(0.7, shelfDb);
    }
    airShelf_.coeffs = biquad::HighShelf(7000.0, q, shelfDb, fs);
    airPeak_.coeffs = biquad::Peaking(3600.0, 1.8, peakDb, fs);
    airActive_ = true;
}

void IRCabEffect::UpdateCabFilterCoefficients() {
    const double fs = sampleRate;
    if (fs <= 0.0) {
        lowCutActive_ = highCutActive_ = false;
        return;
    }
    // Corners are held 100 Hz below half the sample rate, because the designs break down as the
    // corner reaches it. At 44100 Hz the limit is 21950 Hz.
    const double upper = fs / 2.0 - 100.0;
    // The ends of the parameter ranges, 20 Hz and 20000 Hz, mean off, with half a hertz of
    // tolerance. A high cut at or above the limit is also left out: at a rate of 32000 Hz, 16000
    // Hz lies over 15900 and the filter does not run.
    lowCutActive_ = lowCutHz_ > 20.5;
    highCutActive_ = highCutHz_ < 19999.5 && highCutHz_ < upper;
    if (lowCutActive_) {
        lowCut_.coeffs = biquad::HighPass(std::min(lowCutHz_, upper), 0.7071067811865476, fs);
    }
    if (highCutActive_) {
        highCut_.coeffs = biquad::LowPass(std::min(std::max(highCutHz_, 1000.0), upper), 0.7071067811865476, fs);
    }
}

void IRCabEffect::UpdateMicCoefficients() {
    const double fs = sampleRate;
    if (fs <= 0.0) return;
    for (int s = 0; s < 2; ++s) {
        // Full radial lowers the range above 4 kHz by 12 dB, and a proximity of 0.5 raises the
        // region around 150 Hz by 3 dB. Proximity 0 takes the default coefficients instead of a
        // designed peak.
        const double g = -12.0 * micRadial_[s];
        micShelf_[s].coeffs = biquad::HighShelf(4000.0, biquad::ShelfQ(0.7, g), g, fs);
        const double p = 6.0 * micProximity_[s];
        micPeak_[s].coeffs = p != 0.0 ? biquad::Peaking(150.0, 1.0, p, fs) : biquad::Coeffs{};
    }
}

void IRCabEffect::ClearFilterStates() {
    airShelf_.Reset();
    airPeak_.Reset();
    lowCut_.Reset();
    highCut_.Reset();
    for (int s = 0; s < 2; ++s) {
        micShelf_[s].Reset();
        micPeak_[s].Reset();
    }
}

// ---------------------------------------------------------------------------
// Lifecycle

IRCabEffect::ConvolverBuildSettings IRCabEffect::CurrentSettings() const {
    // Callers take the pending settings first, because this copies the values in use and knows
    // nothing of waiting requests.
    ConvolverBuildSettings s;
    s.sampleRate = sampleRate;
    s.blockSize = maxBlockSize;
    s.quality = static_cast<IRQuality>(quality_);
    s.normalise = normalise_;
    s.lowLatency = lowLatency_;
    return s;
}

// The exchange reads and clears a request in one step, so a value stored at the same moment is
// either taken here or left for next time, not lost. LoadSlots passes false at first to leave a
// quality request waiting until slot A's file has been read.
void IRCabEffect::TakePendingSettings(bool takeQuality) {
    if (takeQuality) {
        const std::int32_t q = pendingQuality_.exchange(-1);
        if (q >= 0) quality_ = q;
    }
    const std::int32_t n = pendingNormalise_.exchange(-1);
    if (n >= 0) normalise_ = n != 0;
    const std::int32_t l = pendingLowLatency_.exchange(-1);
    if (l >= 0) lowLatency_ = l != 0;
}

void IRCabEffect::Prepare(double fs, int maxBlock) {
    // The negated comparison also catches NaN. A refused call returns before anything is changed,
    // so an earlier preparation stays in force.
    if (!(fs > 0.0) || !std::isfinite(fs) || maxBlock < 1) return;
    rtparallel::DualLaneExecutor::EnsureStarted();
    // The lane must be idle before the buffers below are reassigned, as a worker still writing to
    // them would touch freed memory.
    SettleLane();
    maxBlockSize = maxBlock;
    // Set before the coefficient updates, which read this member rather than taking the rate as an
    // argument.
    sampleRate = fs;
    prepared_ = true;
    // The crossfade lasts 30 ms, which is 1440 frames at 48 kHz, and at least one frame at very
    // low rates.
    crossfadeLength_ = std::max(1, static_cast<std::int32_t>(std::lround(0.03 * fs)));
    ClearFilterStates();
    UpdateAirCoefficients();
    UpdateCabFilterCoefficients();
    UpdateMicCoefficients();
    drive_.Prepare(fs);
    // Decided before alignment_.Prepare, which starts the delay at its target when active and at
    // zero otherwise. The impulses are checked rather than the convolvers, since those are built
    // further down.
    alignment_.active = slots_[0].impulse.left.size() > 0 && slots_[1].impulse.left.size() > 0;
    alignment_.Prepare(fs, maxBlock);

    const auto frames = static_cast<std::size_t>(maxBlock);
    for (auto* v : {&inLeft_, &inRight_, &dryLeft_, &dryRight_, &outA_[0], &outA_[1], &outB_[0], &outB_[1],
                    &prevOutA_[0], &prevOutA_[1], &prevOutB_[0], &prevOutB_[1]}) {
        v->assign(frames, 0.0f);
    }
    pairLanes_.Prepare(maxBlock);

    // The convolvers are rebuilt here anyway, so waiting requests are adopted now and spare a
    // second build.
    TakePendingSettings(true);
    // A rebuild record taken before this point was made for the old rate or block size; the new
    // number makes CommitDeferredRebuild drop it.
    ++generation_;
    const ConvolverBuildSettings settings = CurrentSettings();
    for (Slot& slot : slots_) {
        if (!slot.impulse.left.empty()) BuildConvolverPair(settings, slot.impulse, slot.convLeft, slot.convRight);
    }
}

// Clears the running sound but keeps impulses and settings. A crossfade under way is abandoned
// along with its outgoing convolvers, and the drive and alignment delay jump to their targets
// instead of gliding.
void IRCabEffect::Reset() {
    SettleLane();
    for (Slot& slot : slots_) {
        slot.convLeft.Reset();
        slot.convRight.Reset();
        slot.previousLeft.Reset();
        slot.previousRight.Reset();
        slot.previousValid = false;
    }
    ClearFilterStates();
    drive_.ResetState();
    alignment_.ResetState();
    crossfadeRemaining_ = 0;
}

// ---------------------------------------------------------------------------
// Impulse loading and rebuilds

bool IRCabEffect::LoadWavFileInto(const std::filesystem::path& path, SlotImpulse& out, std::string* why) {
    try {
        // The extension alone picks the reader, compared in lower case so that ".AIFF" matches.
        // Other extensions, or none, go to the WAV reader.
        std::string ext = util::PathToUtf8(path.extension());
        for (char& c : ext) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        IRWavData data;
        const bool read = (ext == ".aif" || ext == ".aiff") ? irwav::LoadAiffFile(path, data, why)
                                                            : irwav::LoadWavFile(path, data, why);
        if (!read || data.samples.empty()) return false;
        SlotImpulse result;
        result.sampleRate = data.sampleRate;
        if (data.channels <= 1) {
            result.left = std::move(data.samples);
            result.stereo = false;
        } else {
            // Samples are interleaved. The first two channels become left and right and further
            // ones are dropped; the division also discards an incomplete last frame, so 7 samples
            // in two channels give 3 frames.
            const std::size_t channels = data.channels;
            const std::size_t frames = data.samples.size() / channels;
            if (frames == 0) return false;
            result.left.resize(frames);
            result.right.resize(frames);
            for (std::size_t i = 0; i < frames; ++i) {
                result.left[i] = data.samples[i * channels];
                result.right[i] = data.samples[i * channels + 1];
            }
            result.stereo = true;
        }
        // The output is assigned only once everything has succeeded, so the caller's impulse is
        // untouched after a failure.
        out = std::move(result);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Shortens an impulse according to the quality grade. The grade sets a cap in seconds; within it
// the cut falls 256 samples after the point where the kept share of the total energy is reached.
// Economy at 48 kHz caps at 480 samples, and if the share is reached at index 100, 356 remain.
// Full quality, and impulses no longer than the cap, come back unchanged and without a fade.
std::vector<float> IRCabEffect::GetProcessedImpulse(const std::vector<float>& impulse, double rate, IRQuality quality,
                                                    double fallbackRate) {
    if (impulse.empty()) return {};
    const double r = rate > 0.0 ? rate : fallbackRate;
    double seconds;
    switch (quality) {
        case IRQuality::Economy:
            seconds = 0.01;
            break;
        case IRQuality::Standard:
            seconds = 0.043;
            break;
        case IRQuality::High:
            seconds = 0.17;
            break;
        default:
            return impulse;
    }
    const double capValue = r * seconds;
    // Written as a negation so that a NaN product also returns the whole impulse. A cap under one
    // sample would otherwise leave nothing to convolve with.
    if (!(capValue >= 1.0)) return impulse;
    const std::uint64_t length = impulse.size();
    // Compared before the conversion, so a cap of any size (even an infinite
    // one) is never converted to an integer it does not fit.
    if (capValue >= static_cast<double>(length)) return impulse;
    const auto cap = static_cast<std::uint64_t>(capValue);

    const double energy = SumOfSquares(impulse);
    std::uint64_t keep = cap;
    // In a nearly silent impulse the energy says little about where the sound ends, so the plain
    // cap is used.
    if (energy >= 1e-10) {
        const double target = kImpulseEnergyKept * energy;
        double running = 0.0;
        // Starts at the last sample in case rounding keeps the running sum just short of the
        // target.
        std::uint64_t j = length - 1;
        for (std::uint64_t i = 0; i < length; ++i) {
            running += static_cast<double>(impulse[i]) * impulse[i];
            if (running >= target) {
                j = i;
                break;
            }
        }
        keep = std::min({cap, j + 256, length});
    }
    std::vector<float> result(impulse.begin(), impulse.begin() + static_cast<std::ptrdiff_t>(keep));
    // A straight fade over the last 64 samples, from factor 1 down to 0, avoids the click of a
    // hard cut. Results of 64 samples or fewer are left alone, as the fade would reshape the whole
    // impulse.
    if (result.size() > 64) {
        const std::size_t start = result.size() - 64;
        for (std::size_t k = 0; k < 64; ++k) result[start + k] *= static_cast<float>(63 - k) * (1.0f / 63.0f);
    }
    return result;
}

// Trims, resamples, normalises and loads one slot's impulse into two convolvers. Trimming comes
// first because its limits are times at the file's own rate. Normalising follows resampling, which
// changes the sum of squares. The function is static and works from its arguments, so a deferred
// build can use it without the effect.
bool IRCabEffect::BuildConvolverPair(const ConvolverBuildSettings& settings, const SlotImpulse& impulse,
                                     RealtimeConvolver& convLeft, RealtimeConvolver& convRight) {
    if (impulse.left.empty() || settings.blockSize <= 0) return false;
    try {
        const double fs = settings.sampleRate;
        // Normalising aims for a sum of squares of 48000 / fs. The same response at 96 kHz has
        // twice as many samples of half the size and so half the energy; k = 0.707 keeps its
        // loudness equal to that at 48 kHz.
        const double k = fs > 0.0 ? std::sqrt(48000.0 / fs) : 1.0;
        std::vector<float> left, right;
        if (impulse.stereo && !impulse.right.empty()) {
            const double r = impulse.sampleRate > 0.0 ? impulse.sampleRate : fs;
            left = GetProcessedImpulse(impulse.left, r, settings.quality, fs);
            right = GetProcessedImpulse(impulse.right, r, settings.quality, fs);
            if (left.empty() || right.empty()) return false;
            // Each side was trimmed by its own energy, so the lengths can differ; both are brought
            // to the shorter one.
            const std::size_t n = std::min(left.size(), right.size());
            left.resize(n);
            right.resize(n);
            // Rates within 1 Hz of each other count as equal, which saves a pointless resampling
            // pass.
            if (std::abs(r - fs) > 1.0) {
                if (!ResampleImpulseForConvolution(left, r, fs) || !ResampleImpulseForConvolution(right, r, fs))
                    return false;
            }
            if (settings.normalise) {
                const double e = SumOfSquares(left) + SumOfSquares(right);
                // One gain from the mean energy of both sides keeps their balance. With energies 3
                // and 1 at 48 kHz the gain is 0.707 and they become 1.5 and 0.5. The threshold
                // avoids dividing by almost nothing for a silent impulse.
                const double gain = e <= 2e-12 ? 1.0 : k / std::sqrt(e / 2.0);
                Scale(left, gain);
                Scale(right, gain);
            }
        } else {
            const double r = impulse.sampleRate;
            if (r > 0.0) {
                left = GetProcessedImpulse(impulse.left, r, settings.quality, fs);
                if (left.empty()) return false;
                if (std::abs(r - fs) > 1.0 && !ResampleImpulseForConvolution(left, r, fs)) return false;
            } else {
                // An impulse without a known rate is taken to be at the engine's rate, so it is
                // not resampled.
                left = GetProcessedImpulse(impulse.left, fs, settings.quality, fs);
            }
            if (settings.normalise) {
                const double e = SumOfSquares(left);
                Scale(left, e <= 1e-12 ? 1.0 : k / std::sqrt(e));
            }
            // A mono impulse serves both channels, but each still needs a convolver of its own
            // because the input histories differ.
            right = left;
        }
        convLeft.allowNonUniform = settings.lowLatency;
        convRight.allowNonUniform = settings.lowLatency;
        if (convLeft.SetImpulse(left, settings.blockSize) && convRight.SetImpulse(right, settings.blockSize))
            return true;
        convLeft.Reset();
        convRight.Reset();
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

// The outgoing sound is the convolvers that are playing, moved aside whole:
// their input history and the tail already under way carry on through the
// crossfade exactly as if nothing had changed. The loads then build the new
// impulse into the emptied current convolvers.
void IRCabEffect::CaptureOutgoingSound() {
    // Judged before the slots are changed, since both tests look at the impulse now loaded.
    // Callers must therefore call this ahead of replacing or emptying a slot, and after
    // SettleLane, because the moves below take convolvers the worker could still be running.
    const bool playing[2] = {prepared_ && SlotAUsable(),
                             prepared_ && !slots_[1].impulse.left.empty() && slots_[1].convLeft.ready};
    for (int s = 0; s < 2; ++s) {
        Slot& slot = slots_[s];
        slot.previousValid = playing[s];
        if (playing[s]) {
            slot.previousLeft = std::move(slot.convLeft);
            slot.previousRight = std::move(slot.convRight);
        } else {
            slot.previousLeft.Reset();
            slot.previousRight.Reset();
        }
    }
}

void IRCabEffect::EmptySlot(Slot& slot) {
    slot.impulse = SlotImpulse{};
    slot.path.clear();
    // The slot falls silent; the outgoing sound, captured before, fades out.
    slot.convLeft = RealtimeConvolver{};
    slot.convRight = RealtimeConvolver{};
}

// The first load has nothing to fade from, so it only notes that a load took place. Later ones
// start the countdown, whose length is worked out here if Prepare has not yet done so.
// ProcessChunk fades only when slot A also has a valid outgoing convolver.
void IRCabEffect::ArmCrossfade() {
    if (loadedBefore_) {
        if (crossfadeLength_ < 1)
            crossfadeLength_ = std::max(1, static_cast<std::int32_t>(std::lround(0.03 * sampleRate)));
        crossfadeRemaining_ = crossfadeLength_;
    } else {
        loadedBefore_ = true;
        crossfadeRemaining_ = 0;
    }
}

bool IRCabEffect::LoadResource(const std::filesystem::path& path) {
    SettleLane();
    try {
        return LoadOne(path);
    } catch (const std::exception&) {
        LogCab("ERROR: Failed to load/parse IR WAV file: ", path);
        return false;
    }
}

// Loads a single file into slot A and empties slot B. The file is read in full before anything is
// changed, so a missing or unreadable one leaves the present sound playing.
bool IRCabEffect::LoadOne(const std::filesystem::path& path) {
    if (!PathExists(path)) {
        LogCab("ERROR: IR file not found: ", path);
        return false;
    }
    SlotImpulse impulse;
    std::string why;
    if (!LoadWavFileInto(path, impulse, &why)) {
        LogCab("ERROR: Failed to load/parse IR WAV file: ", path, why);
        return false;
    }
    CaptureOutgoingSound();
    Slot& a = slots_[0];
    a.impulse = std::move(impulse);
    a.path = path;
    EmptySlot(slots_[1]);
    TakePendingSettings(true);
    ++generation_;
    // Before Prepare the block size is not known, so the impulse is only stored and Prepare builds
    // its convolvers later.
    if (prepared_ && !BuildConvolverPair(CurrentSettings(), a.impulse, a.convLeft, a.convRight)) {
        LogCab("ERROR: Failed to initialize convolver for: ", path);
        return false;
    }
    ArmCrossfade();
    return true;
}

bool IRCabEffect::LoadResources(const std::vector<ResourceRef>& refs, const std::vector<std::filesystem::path>& paths) {
    SettleLane();
    try {
        return LoadSlots(refs, paths);
    } catch (const std::exception&) {
        LogCab("ERROR: Failed to load IR A: ", paths.empty() ? std::filesystem::path{} : paths.front());
        return false;
    }
}

bool IRCabEffect::LoadSlots(const std::vector<ResourceRef>& refs, const std::vector<std::filesystem::path>& paths) {
    // The slots hold positions in the list, with -1 for none. The metadata entry decides: index 0
    // goes to A, index 1 to B, other numbers are ignored, and of two entries with the same index
    // the later one wins.
    int slotA = -1, slotB = -1;
    bool anyIndex = false;
    const std::size_t count = std::min(refs.size(), paths.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto it = refs[i].metadata.find("resourceSlotIndex");
        if (it == refs[i].metadata.end()) continue;
        // Set before the text is parsed, so even an unreadable index rules out the fallback by
        // position below.
        anyIndex = true;
        int index = -1;
        if (!ParseSlotIndex(it->second, index)) {
            util::AppendSessionLog(std::string(kCabLogPrefix) + "WARNING: Ignoring unreadable resourceSlotIndex \"" +
                                   it->second + "\" for: " + util::PathToUtf8(paths[i]));
            continue;
        }
        if (index == 0) slotA = static_cast<int>(i);
        if (index == 1) slotB = static_cast<int>(i);
    }
    // Without an index on any entry, the first path goes to slot A and the second to slot B.
    if (!anyIndex && !paths.empty()) {
        slotA = 0;
        if (paths.size() >= 2) slotB = 1;
    }

    // Captured before the files are read, unlike in LoadOne, because here both slots are replaced
    // or emptied even if reading fails.
    CaptureOutgoingSound();
    ++generation_;
    TakePendingSettings(false);

    bool slotAResult = false;
    Slot& a = slots_[0];
    if (slotA >= 0) {
        const auto& path = paths[static_cast<std::size_t>(slotA)];
        SlotImpulse impulse;
        std::string why;
        if (!PathExists(path)) {
            LogCab("ERROR: IR A file not found: ", path);
        } else if (!LoadWavFileInto(path, impulse, &why)) {
            LogCab("ERROR: Failed to load IR A: ", path, why);
        } else {
            a.impulse = std::move(impulse);
            a.path = path;
            // A waiting quality request is taken only now that slot A's file has been read, and
            // slot B below is then built with the same grade. If slot A's file cannot be read, the
            // request stays pending.
            TakePendingSettings(true);
            if (!prepared_ || BuildConvolverPair(CurrentSettings(), a.impulse, a.convLeft, a.convRight)) {
                slotAResult = true;
            } else {
                LogCab("ERROR: Failed to initialize convolver A for: ", path);
            }
        }
    }
    // A failed slot A must not keep its former impulse, or the next Prepare would bring the old
    // sound back.
    if (!slotAResult) EmptySlot(a);

    Slot& b = slots_[1];
    EmptySlot(b);
    if (slotB >= 0) {
        const auto& path = paths[static_cast<std::size_t>(slotB)];
        SlotImpulse impulse;
        std::string why;
        if (!PathExists(path)) {
            LogCab("WARNING: IR B file not found: ", path);
        } else if (!LoadWavFileInto(path, impulse, &why)) {
            LogCab("WARNING: Failed to load IR B: ", path, why);
        } else {
            b.impulse = std::move(impulse);
            b.path = path;
            // Placement by position goes by the number of paths alone, so slot B may have no
            // matching reference.
            if (static_cast<std::size_t>(slotB) < refs.size()) {
                const ResourceRef& ref = refs[static_cast<std::size_t>(slotB)];
                // The reference's value sets the blend, and only after its file was read. NaN is
                // skipped because clamp would let it through; an infinity lands on 0 or 1.
                if (ref.parameterValue && !std::isnan(*ref.parameterValue))
                    irBlend_ = std::clamp(*ref.parameterValue, 0.0, 1.0);
            }
            if (prepared_ && !BuildConvolverPair(CurrentSettings(), b.impulse, b.convLeft, b.convRight)) {
                LogCab("WARNING: Failed to initialize convolver B for: ", path);
                // Only the convolvers are dropped. The impulse stays, so a later Prepare or
                // rebuild can try it again, and the outcome for slot A still decides the return
                // value.
                b.convLeft = RealtimeConvolver{};
                b.convRight = RealtimeConvolver{};
            }
        }
    }
    ArmCrossfade();
    // A cabinet without a usable slot A only passes its input through.
    return slotAResult;
}

// Returns nothing when no request is waiting. The requests are read but not cleared; the commit
// does that, so a record that is dropped, or an allocation that fails, leaves them for another
// attempt. Settings without a request are filled in from those in use.
std::unique_ptr<DeferredRebuild> IRCabEffect::TakeDeferredRebuild() {
    const std::int32_t q = pendingQuality_.load();
    const std::int32_t n = pendingNormalise_.load();
    const std::int32_t l = pendingLowLatency_.load();
    if (q < 0 && n < 0 && l < 0) return nullptr;
    try {
        auto record = std::make_unique<ConvolverRebuild>();
        record->generation = generation_;
        record->settings.sampleRate = sampleRate;
        record->settings.blockSize = maxBlockSize;
        record->settings.quality = static_cast<IRQuality>(q >= 0 ? q : quality_);
        record->settings.normalise = n >= 0 ? n != 0 : normalise_;
        record->settings.lowLatency = l >= 0 ? l != 0 : lowLatency_;
        // The impulses are copied, so the build does not depend on slots that a load may replace
        // in the meantime.
        record->slotA = slots_[0].impulse;
        record->slotB = slots_[1].impulse;
        return record;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Works on the record's own copies and its own new convolvers, while the effect keeps playing the
// current ones.
void IRCabEffect::ConvolverRebuild::Build() {
    if (!slotA.left.empty()) BuildConvolverPair(settings, slotA, aLeft, aRight);
    if (!slotB.left.empty()) BuildConvolverPair(settings, slotB, bLeft, bRight);
}

void IRCabEffect::CommitDeferredRebuild(DeferredRebuild& rebuild) {
    SettleLane();
    auto* record = dynamic_cast<ConvolverRebuild*>(&rebuild);
    // A load or a Prepare since the record was taken has raised the generation, and its convolvers
    // would bring back an old impulse or an old rate.
    if (record == nullptr || record->generation != generation_) return;
    auto effective = [](const std::atomic<std::int32_t>& pending, std::int32_t current) {
        const std::int32_t p = pending.load();
        return p >= 0 ? p : current;
    };
    const ConvolverBuildSettings& s = record->settings;
    // The record is also dropped if the settings wanted now differ from those it was built for. If
    // it was built for quality 3 and 2 has been requested since, 2 differs from 3 and the newer
    // request remains pending for the next record.
    if (effective(pendingNormalise_, normalise_ ? 1 : 0) != (s.normalise ? 1 : 0) ||
        effective(pendingLowLatency_, lowLatency_ ? 1 : 0) != (s.lowLatency ? 1 : 0) ||
        effective(pendingQuality_, quality_) != static_cast<std::int32_t>(s.quality)) {
        return;
    }
    // Cleared for both slots first, so a slot that is not swapped below cannot fade out a leftover
    // from an earlier change.
    for (Slot& slot : slots_) slot.previousValid = false;
    auto swapIn = [](Slot& slot, RealtimeConvolver& newLeft, RealtimeConvolver& newRight) {
        // Must be read before the swaps, while the slot still holds the convolvers that are
        // playing.
        slot.previousValid = slot.convLeft.ready && slot.convRight.ready;
        // The two swaps per side rotate three convolvers: the playing one becomes the outgoing
        // one, the new one starts playing, and the former outgoing one ends up in the record. Its
        // memory is then freed with the record rather than during the commit.
        std::swap(slot.convLeft, slot.previousLeft);
        std::swap(slot.convLeft, newLeft);
        std::swap(slot.convRight, slot.previousRight);
        std::swap(slot.convRight, newRight);
    };
    if (!record->slotA.left.empty()) swapIn(slots_[0], record->aLeft, record->aRight);
    if (!record->slotB.left.empty()) swapIn(slots_[1], record->bLeft, record->bRight);

    normalise_ = s.normalise;
    lowLatency_ = s.lowLatency;
    quality_ = static_cast<std::int32_t>(s.quality);
    std::int32_t expected = s.normalise ? 1 : 0;
    // Clears the request only if it still equals the committed value. One that arrived after the
    // check above survives and leads to another rebuild.
    pendingNormalise_.compare_exchange_strong(expected, -1);
    expected = s.lowLatency ? 1 : 0;
    pendingLowLatency_.compare_exchange_strong(expected, -1);
    expected = static_cast<std::int32_t>(s.quality);
    pendingQuality_.compare_exchange_strong(expected, -1);
    ArmCrossfade();
}

// ---------------------------------------------------------------------------
// Audio path

// Real-time safe: no allocation, no locks; long blocks run in prepared-size chunks.
void IRCabEffect::Process(float** in, float** out, int n) QM_NONBLOCKING {
    if (out == nullptr || n <= 0) return;
    // The work buffers hold maxBlockSize frames, so a larger call is split: 1000 frames with a
    // limit of 256 run as 256, 256, 256 and 232.
    const int chunk = std::max(1, maxBlockSize);
    for (int done = 0; done < n; done += chunk) {
        const int d = std::min(chunk, n - done);
        const float* inL = (in != nullptr && in[0] != nullptr) ? in[0] + done : nullptr;
        const float* inR = (in != nullptr && in[1] != nullptr) ? in[1] + done : nullptr;
        float* outL = out[0] != nullptr ? out[0] + done : nullptr;
        float* outR = out[1] != nullptr ? out[1] + done : nullptr;
        // Without an input array the outputs get silence and the filters and convolvers do not
        // advance.
        if (in == nullptr) {
            if (outL) std::fill_n(outL, d, 0.0f);
            if (outR) std::fill_n(outR, d, 0.0f);
            continue;
        }
        ProcessChunk(inL, inR, outL, outR, d);
    }
}

void IRCabEffect::PassThrough(const float* inL, const float* inR, float* outL, float* outR, int n) noexcept {
    // A missing right input takes the left signal, and a missing left one is silence. Both samples
    // of a frame are read before either is written, so output and input may share buffers.
    const float* right = inR != nullptr ? inR : inL;
    for (int j = 0; j < n; ++j) {
        const float l = inL != nullptr ? Finite(inL[j]) : 0.0f;
        const float r = right != nullptr ? Finite(right[j]) : 0.0f;
        if (outL) outL[j] = l;
        if (outR) outR[j] = r;
    }
}

void IRCabEffect::RunPairs(RealtimeConvolver& a, const float* inA, float* outA, RealtimeConvolver& b, const float* inB,
                           float* outB, int n) noexcept {
    // Passes this as the owner, the same key SettleLane uses to wait for the lane.
    pairLanes_.Run(this, a, inA, outA, b, inB, outB, n);
}

// Processes at most maxBlockSize frames: drive, alignment, convolution, then a loop that weights,
// pans, crossfades, filters and mixes each frame. It needs no allocation because Prepare has sized
// the buffers.
void IRCabEffect::ProcessChunk(const float* inL, const float* inR, float* outL, float* outR, int n) noexcept {
    // A mix of 0 also takes this way out, so the output gain and filters do not touch a fully dry
    // signal.
    if (!prepared_ || !SlotAUsable() || !enabled || mix_ <= 0.0) {
        PassThrough(inL, inR, outL, outR, n);
        return;
    }

    // Inputs, with anything non-finite taken as silence so it never reaches a
    // filter or convolver state. The dry path keeps the undriven input.
    const float* right = inR != nullptr ? inR : inL;
    for (int j = 0; j < n; ++j) {
        const float l = inL != nullptr ? Finite(inL[j]) : 0.0f;
        const float r = right != nullptr ? Finite(right[j]) : 0.0f;
        inLeft_[j] = dryLeft_[j] = l;
        inRight_[j] = dryRight_[j] = r;
    }

    if (drive_.Active()) {
        for (int j = 0; j < n; ++j) {
            inLeft_[j] = static_cast<float>(drive_.Process(inLeft_[j], 0));
            inRight_[j] = static_cast<float>(drive_.Process(inRight_[j], 1));
            // Runs after both channels, so left and right of a frame see the same drive.
            drive_.Glide();
        }
    }

    const bool bActive = SlotBActive();
    const bool split = lrSplit_ && bActive;

    // Alignment of slot B against slot A.
    IrSlotAlignment& al = alignment_;
    al.active = bActive;
    al.used = false;
    std::uint64_t start = 0;
    // The rings are filled even while no offset is in use, so real history is there as soon as one
    // is set. The whole block is written before it is read back.
    if (!al.ringLeft.empty()) {
        start = al.writePosition;
        for (int j = 0; j < n; ++j) {
            al.ringLeft[(start + static_cast<std::uint64_t>(j)) & al.mask] = inLeft_[j];
            al.ringRight[(start + static_cast<std::uint64_t>(j)) & al.mask] = inRight_[j];
        }
        al.writePosition = (start + static_cast<std::uint64_t>(n)) & al.mask;
    }
    const double target = bActive ? al.TargetDelaySamples() : 0.0;
    const float* aIn[2] = {inLeft_.data(), inRight_.data()};
    const float* bIn[2] = {inLeft_.data(), inRight_.data()};
    // A delay that has not yet returned to zero keeps this branch running after the offset is
    // cleared or slot B goes, so it glides back instead of jumping.
    if (!al.ringLeft.empty() && ((bActive && target != 0.0) || al.currentDelay != 0.0)) {
        al.used = true;
        for (int j = 0; j < n; ++j) {
            const std::uint64_t k = (start + static_cast<std::uint64_t>(j)) & al.mask;
            al.currentDelay = target + (al.currentDelay - target) * al.smoothingCoeff;
            // The exponential approach would take very long to land on the target; snapping lets a
            // return to zero end and the branch switch off.
            if (std::abs(al.currentDelay - target) < 1e-4) al.currentDelay = target;
            const double d = al.currentDelay;
            // Reading backwards can only delay, so a negative offset delays slot A instead. At 48
            // kHz, -2 ms settles at -96: A is read 96 samples back and B at the current one.
            if (d < 0.0) {
                al.alignedALeft[j] = al.Read(0, k, -d);
                al.alignedARight[j] = al.Read(1, k, -d);
                al.alignedBLeft[j] = al.ringLeft[k];
                al.alignedBRight[j] = al.ringRight[k];
            } else if (d > 0.0) {
                al.alignedALeft[j] = al.ringLeft[k];
                al.alignedARight[j] = al.ringRight[k];
                al.alignedBLeft[j] = al.Read(0, k, d);
                al.alignedBRight[j] = al.Read(1, k, d);
            } else {
                al.alignedALeft[j] = al.alignedBLeft[j] = al.ringLeft[k];
                al.alignedARight[j] = al.alignedBRight[j] = al.ringRight[k];
            }
        }
        aIn[0] = al.alignedALeft.data();
        aIn[1] = al.alignedARight.data();
        bIn[0] = al.alignedBLeft.data();
        bIn[1] = al.alignedBRight.data();
    }

    Slot& a = slots_[0];
    Slot& b = slots_[1];
    const bool crossfading = crossfadeRemaining_ > 0 && a.previousValid;
    if (!split) {
        RunPairs(a.convLeft, aIn[0], outA_[0].data(), a.convRight, aIn[1], outA_[1].data(), n);
        if (bActive) RunPairs(b.convLeft, bIn[0], outB_[0].data(), b.convRight, bIn[1], outB_[1].data(), n);
        // The outgoing convolvers are fed the same input as the new ones, so their sound runs on
        // naturally while it fades.
        if (crossfading) {
            RunPairs(a.previousLeft, aIn[0], prevOutA_[0].data(), a.previousRight, aIn[1], prevOutA_[1].data(), n);
            if (b.previousValid)
                RunPairs(b.previousLeft, bIn[0], prevOutB_[0].data(), b.previousRight, bIn[1], prevOutB_[1].data(), n);
        }
    } else {
        // In split mode slot A handles the left input and slot B the right, each with its left
        // convolver; the right convolvers are not run.
        RunPairs(a.convLeft, aIn[0], outA_[0].data(), b.convLeft, bIn[1], outB_[0].data(), n);
        if (crossfading) {
            if (b.previousValid) {
                RunPairs(a.previousLeft, aIn[0], prevOutA_[0].data(), b.previousLeft, bIn[1], prevOutB_[0].data(), n);
            } else {
                a.previousLeft.Process(aIn[0], prevOutA_[0].data(), n);
            }
        }
    }

    // Weights, compensation and pans, fixed for the block.
    double weightA, weightB, comp = 1.0;
    if (!split) {
        // Without an active slot B the blend is forced to 0, otherwise a high blend setting would
        // turn slot A down with nothing to replace it.
        const double blend = bActive ? std::clamp(irBlend_, 0.0, 1.0) : 0.0;
        const double keep = 1.0 - blend;
        weightA = keep * slotGain_[0];
        weightB = blend * slotGain_[1];
        // Makes up for the level lost when two unlike signals are blended: at 0.5 the weights'
        // squares sum to 0.5, giving a factor of 1.414. The lower bound guards the division.
        if (autoGainComp_) comp = 1.0 / std::sqrt(std::max(keep * keep + (bActive ? blend * blend : 0.0), 1e-8));
    } else {
        weightA = slotGain_[0];
        weightB = slotGain_[1];
    }
    if (slotPolarity_[0]) weightA = -weightA;
    if (slotPolarity_[1]) weightB = -weightB;
    bool panOn[2] = {false, false};
    double panL[2] = {1.0, 1.0}, panR[2] = {1.0, 1.0};
    for (int s = 0; s < 2; ++s) {
        const double p = slotPan_[s];
        // Pan is ignored in split mode, where each slot already belongs to one side.
        if (!split && std::abs(p) > 1e-6 && (s == 0 || bActive)) {
            panOn[s] = true;
            // An equal-power law scaled to 1 at the centre: position 0 gives 1 and 1, position 1
            // gives 0 on the left and 1.414 on the right.
            panL[s] = std::numbers::sqrt2 * std::cos((p + 1.0) * std::numbers::pi / 4.0);
            panR[s] = std::numbers::sqrt2 * std::sin((p + 1.0) * std::numbers::pi / 4.0);
        }
    }

    // The output gain acts on the wet part alone. A mix of 0.3 at +6 dB gives about 0.6 wet and
    // 0.7 dry.
    const float h = static_cast<float>(mix_ * outputGain_);
    const bool addDry = mix_ < 0.9999;
    const float dryGain = static_cast<float>(1.0 - mix_);
    const double fadeLength = std::max(crossfadeLength_, 1);

    for (int j = 0; j < n; ++j) {
        double L, R;
        if (!split) {
            L = outA_[0][j] * weightA;
            R = outA_[1][j] * weightA;
            if (micEmulation_) {
                L = micPeak_[0].Process(micShelf_[0].Process(L, 0), 0);
                R = micPeak_[0].Process(micShelf_[0].Process(R, 1), 1);
            }
            if (panOn[0]) {
                // The sides are averaged before panning unless dualMono_ is set, so a hard pan
                // keeps both. With L = 1, R = 0 and pan 1, both become 0.5 and the right ends at
                // 0.707.
                if (!dualMono_) L = R = (L + R) / 2.0;
                L *= panL[0];
                R *= panR[0];
            }
            if (bActive) {
                double bl = outB_[0][j] * weightB;
                double br = outB_[1][j] * weightB;
                if (micEmulation_) {
                    bl = micPeak_[1].Process(micShelf_[1].Process(bl, 0), 0);
                    br = micPeak_[1].Process(micShelf_[1].Process(br, 1), 1);
                }
                if (panOn[1]) {
                    if (!dualMono_) bl = br = (bl + br) / 2.0;
                    bl *= panL[1];
                    br *= panR[1];
                }
                L += bl;
                R += br;
            }
        } else {
            L = outA_[0][j] * weightA;
            R = outB_[0][j] * weightB;
            if (micEmulation_) {
                L = micPeak_[0].Process(micShelf_[0].Process(L, 0), 0);
                R = micPeak_[1].Process(micShelf_[1].Process(R, 1), 1);
            }
        }
        // Tested for each frame because the countdown can reach zero inside a block; the remaining
        // frames then use the new sound alone.
        if (crossfadeRemaining_ > 0 && a.previousValid) {
            // Runs from 0, old sound only, toward 1. With 720 of 1440 frames left it is 0.5.
            const double x = std::clamp((fadeLength - crossfadeRemaining_) / fadeLength, 0.0, 1.0);
            double oldL, oldR;
            if (!split) {
                oldL = prevOutA_[0][j] * weightA;
                oldR = prevOutA_[1][j] * weightA;
                if (b.previousValid) {
                    oldL += prevOutB_[0][j] * weightB;
                    oldR += prevOutB_[1][j] * weightB;
                }
            } else {
                oldL = prevOutA_[0][j] * weightA;
                oldR = b.previousValid ? prevOutB_[0][j] * weightB : 0.0;
            }
            L = (1.0 - x) * oldL + x * L;
            R = (1.0 - x) * oldR + x * R;
            if (--crossfadeRemaining_ <= 0) {
                a.previousValid = b.previousValid = false;
                // A convolver the second lane still holds is not reset, as the worker may be
                // writing to it. With previousValid cleared it is no longer heard.
                for (RealtimeConvolver* c : {&a.previousLeft, &a.previousRight, &b.previousLeft, &b.previousRight})
                    if (!pairLanes_.Holds(this, *c)) c->Reset();
            }
        }
        // Applied after the crossfade, so the old and the new sound get the same compensation.
        L *= comp;
        R *= comp;

        if (lowCutActive_) {
            L = lowCut_.Process(L, 0);
            R = lowCut_.Process(R, 1);
        }
        if (highCutActive_) {
            L = highCut_.Process(L, 0);
            R = highCut_.Process(R, 1);
        }
        if (airActive_) {
            // Mode 0 runs the shelf, mode 1 the peak, and mode 2 both in series.
            if (airMode_ == 0 || airMode_ == 2) {
                L = airShelf_.Process(L, 0);
                R = airShelf_.Process(R, 1);
            }
            if (airMode_ == 1 || airMode_ == 2) {
                L = airPeak_.Process(L, 0);
                R = airPeak_.Process(R, 1);
            }
        }

        float yl = static_cast<float>(L) * h;
        float yr = static_cast<float>(R) * h;
        if (addDry) {
            yl += dryGain * dryLeft_[j];
            yr += dryGain * dryRight_[j];
        }
        // The last check keeps an overflowed or NaN sample from leaving the effect. A missing
        // output channel is skipped, though its filters have still advanced.
        if (outL) outL[j] = Finite(yl);
        if (outR) outR[j] = Finite(yr);
    }
}

}  // namespace raredazo
