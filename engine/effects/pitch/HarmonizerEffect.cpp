/*
 * Adds pitch-shifted harmony voices to the dry signal. In scale mode a note follower listens to
 * the mono mix, and each voice's shift is worked out from the followed note, key and scale;
 * otherwise each voice has a fixed shift. ProcessChunk takes up the parameters once, then for each
 * sample follows the note, runs the voices into a shared sum, filters that sum and mixes it with
 * the dry input. note_ and mutedForOnset_ link the follower to the voices, deciding when they may
 * sound and restart. Prepare must come first; until then the input is copied through.
 */
#include "engine/effects/pitch/HarmonizerEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>

#include "engine/effects/catalog/CabHarmonizerMidiCatalog.h"
#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/framework/OnePole.h"

namespace raredazo {

namespace {

using effect_math::Nearest;

// A state of zero would stay zero, but a non-zero one never gets there. The seeds set in Prepare
// are therefore non-zero.
std::uint32_t XorShift(std::uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

}  // namespace

namespace {

// The fields of a voice, in the order of its rows: voice N's row of a field is
// keyed "voice<N>" and the field's name.
constexpr std::string_view kVoiceFieldNames[] = {"On", "Interval", "Semitones", "Level", "Pan", "Detune", "Delay"};
constexpr std::size_t kFirstVoiceRow = RowOf(harmonizer::kParams, "voice1On");
// The distance between two voices' first rows. VoiceParam steps by it, so the voices' rows must be
// contiguous and equally ordered.
constexpr std::size_t kRowsPerVoice = RowOf(harmonizer::kParams, "voice2On") - kFirstVoiceRow;

consteval int VoiceFieldOf(std::string_view name) {
    for (std::size_t f = 0; f < std::size(kVoiceFieldNames); ++f) {
        if (kVoiceFieldNames[f] == name) return static_cast<int>(f);
    }
    // A throw cannot be evaluated at compile time, so a misspelt field name stops the build.
    throw "no voice field has this name";
}

consteval bool VoiceRowsHoldTheirKeys() {
    if (kRowsPerVoice != std::size(kVoiceFieldNames)) return false;
    for (std::size_t v = 0; v < static_cast<std::size_t>(HarmonizerEffect::kVoices); ++v) {
        for (std::size_t f = 0; f < kRowsPerVoice; ++f) {
            // For v = 1 and f = 2 this is the third row of the second voice, whose key must read
            // "voice2Semitones".
            const std::string_view key = harmonizer::kParams[kFirstVoiceRow + kRowsPerVoice * v + f].key;
            const bool named = key.size() > 6 && key.substr(0, 5) == "voice" && key[5] == static_cast<char>('1' + v) &&
                               key.substr(6) == kVoiceFieldNames[f];
            if (!named) return false;
        }
    }
    return true;
}

}  // namespace

// The global and output rows by name, each found by its key while compiling.
enum HarmonizerEffect::Row : int {
    kMode = RowOf(harmonizer::kParams, "mode"),
    kKey = RowOf(harmonizer::kParams, "key"),
    kScale = RowOf(harmonizer::kParams, "scale"),
    kTracking = RowOf(harmonizer::kParams, "tracking"),
    kGlide = RowOf(harmonizer::kParams, "glide"),
    kLowestNote = RowOf(harmonizer::kParams, "lowestNote"),
    kDry = RowOf(harmonizer::kParams, "dry"),
    kHarmonyLevel = RowOf(harmonizer::kParams, "harmonyLevel"),
    kHighCut = RowOf(harmonizer::kParams, "highCut"),
    kHumanize = RowOf(harmonizer::kParams, "humanize"),
};
// A voice's fields by name, held to the voices' keys.
enum HarmonizerEffect::VoiceField : int {
    kOn = VoiceFieldOf("On"),
    kInterval = VoiceFieldOf("Interval"),
    kSemitones = VoiceFieldOf("Semitones"),
    kLevel = VoiceFieldOf("Level"),
    kPan = VoiceFieldOf("Pan"),
    kDetune = VoiceFieldOf("Detune"),
    kDelay = VoiceFieldOf("Delay"),
};
// Reordering the parameter table without the field names breaks the build here, instead of letting
// VoiceParam read the wrong row.
static_assert(VoiceRowsHoldTheirKeys());

double HarmonizerEffect::VoiceParam(int voice, int field) const {
    // Voices count from 0: voice 2 and field 3 land 17 rows after the first voice row, on
    // "voice3Level".
    return Param(static_cast<int>(kFirstVoiceRow + kRowsPerVoice * static_cast<std::size_t>(voice)) + field);
}

HarmonizerEffect::HarmonizerEffect() {
    for (std::size_t i = 0; i < params_.size(); ++i) params_[i] = harmonizer::kParams[i].defaultValue;
}

// Finds the scale degree nearest to the note, moves by interval degrees and returns the distance
// between the two degrees in semitones. With a row of 0 2 4 5 7 9 11, key 0, note 71 and interval
// 2, degree 6 becomes 8, an octave plus degree 1: 12 + 2 - 11 = 3. The shift applies to the played
// note, so a note between degrees keeps its offset from the scale.
int HarmonizerEffect::ScaleShift(int note, int key, int scale, int interval) {
    const auto& s = music::ScaleRow(scale);
    // The second modulo keeps the result in 0 to 11 when the note lies below the key.
    const int p = ((note - key) % 12 + 12) % 12;
    int d = 0;
    for (int j = 1; j < 7; ++j) {
        // The strict comparison leaves a tie with the lower degree.
        if (std::abs(s[static_cast<std::size_t>(j)] - p) < std::abs(s[static_cast<std::size_t>(d)] - p)) d = j;
    }
    const int t = d + interval;
    // Division rounded down, so downward intervals work: t = -1 gives octave -1 and degree 6,
    // where plain division would give octave 0 and a negative index.
    const int o = t >= 0 ? t / 7 : -((-t + 6) / 7);
    const int r = t - 7 * o;
    return 12 * o + s[static_cast<std::size_t>(r)] - s[static_cast<std::size_t>(d)];
}

// The value is only stored here; TakeUpParams applies it at the start of the next chunk.
void HarmonizerEffect::SetParam(const std::string& key, double value) {
    if (!std::isfinite(value)) return;
    for (std::size_t i = 0; i < harmonizer::kParams.size(); ++i) {
        const EffectParamSpec& row = harmonizer::kParams[i];
        if (key != row.key) continue;
        StoreParam(row, value, params_[i]);
        return;
    }
}

double HarmonizerEffect::GetParam(const std::string& key) const {
    for (std::size_t i = 0; i < harmonizer::kParams.size(); ++i) {
        if (key == harmonizer::kParams[i].key) return params_[i];
    }
    if (key == "note") return note_;
    for (int v = 0; v < kVoices; ++v) {
        static constexpr const char* kShiftKeys[kVoices] = {"voice1Shift", "voice2Shift", "voice3Shift", "voice4Shift"};
        // Reports the gliding shift without detune or humanize drift.
        if (key == kShiftKeys[v]) return voices_[static_cast<std::size_t>(v)].reportedShift;
    }
    return 0.0;
}

void HarmonizerEffect::Prepare(double fs, int maxBlock) {
    if (maxBlock < 1 || !(fs > 0.0)) return;
    sampleRate = fs;
    maxBlockSize = maxBlock;
    follower_.Prepare(fs);
    std::size_t lineLength = 16;
    // A power of two that holds at least 103 ms plus 12 samples: 4956 samples at 48000 Hz become
    // 8192. The voice delay and the humanize delay of up to 3 ms are read from the same line, so
    // it must cover their sum.
    while (lineLength < std::max<std::size_t>(16, static_cast<std::size_t>(std::ceil(0.103 * fs)) + 12))
        lineLength <<= 1;
    for (int i = 0; i < kVoices; ++i) {
        Voice& v = voices_[static_cast<std::size_t>(i)];
        v.transposer.Prepare(fs);
        // Harmony voices splice over longer segments than the transposer's default.
        v.transposer.segmentSeconds = 0.04;
        v.transposer.segmentLength = static_cast<double>(Nearest(0.04 * fs));
        v.transposer.CancelSearch();
        // The segment length was changed after the transposer's own Prepare, so its geometry has
        // to be worked out again.
        v.transposer.UpdateGeometry();
        v.left.Prepare(lineLength);
        v.right.Prepare(lineLength);
        v.shift.sampleRate = fs;
        // Setting the constant to its own value is not idle: the sample rate has just changed.
        v.shift.SetTimeConstantMs(v.shift.timeConstantMs);
        v.delay.sampleRate = fs;
        v.delay.SetTimeConstantMs(20.0);
        v.delay.maxStep = 0.5;
        v.humanizeDelay.sampleRate = fs;
        v.humanizeDelay.SetTimeConstantMs(0.0);
        v.humanizeDelay.maxStep = 0.004;
        v.humanizePitch.sampleRate = fs;
        v.humanizePitch.SetTimeConstantMs(250.0);
        // A different seed for each voice keeps their drifts from moving together.
        v.random = 17u + 7919u * static_cast<std::uint32_t>(i);
    }
    prepared_ = true;
    // Envelope steps for fades of 5 ms and 2 ms and a restart rise of 1 ms: 1/240, 1/96 and 1/48
    // at 48000 Hz. The lower bound of one sample keeps each step at 1 or less.
    fadeStep_ = 1.0f / std::max(static_cast<float>(0.005 * fs), 1.0f);
    fastFadeStep_ = 1.0f / std::max(static_cast<float>(0.002 * fs), 1.0f);
    restartRiseStep_ = 1.0f / std::max(static_cast<float>(0.001 * fs), 1.0f);
    smoothing_ = static_cast<float>(OnePoleSmoothingCoefficient(50.0, fs));
    restartLead_ = 0.003 * fs;
    humanizePeriod_ = std::max(1, Nearest(0.35 * fs));
    Reset();
}

void HarmonizerEffect::Reset() {
    if (!prepared_) return;
    follower_.Reset();
    note_ = -1;
    mutedForOnset_ = false;
    // Makes the next TakeUpParams set gains, pans, delays and the filter directly, without sliding
    // from old values.
    smoothingStarted_ = false;
    highCutLeft_.Reset();
    highCutRight_.Reset();
    for (Voice& v : voices_) {
        v.transposer.Reset();
        v.left.Clear();
        v.right.Clear();
        v.sounding = v.restartRequested = false;
        v.envelope = 0.0f;
        // At zero, the next step of an active voice draws new drift targets at once.
        v.humanizeCountdown = 0;
        v.humanizeDelay.current = v.humanizeDelay.target = 0.0;
        v.humanizePitch.current = v.humanizePitch.target = 0.0;
    }
}

void HarmonizerEffect::UpdateShift(Voice& v, int index, bool immediate) {
    if (scaleMode_) {
        // With no note known the old target stays, as there is nothing to measure the interval
        // from.
        if (note_ >= 0) v.shift.target = ScaleShift(note_, key_, scale_, Nearest(VoiceParam(index, kInterval)));
    } else {
        v.shift.target = VoiceParam(index, kSemitones);
    }
    // A silent voice has no pitch to slide from, so it starts on the target; a sounding one glides
    // unless told otherwise.
    if (immediate || !v.sounding) v.shift.current = v.shift.target;
}

void HarmonizerEffect::TakeUpParams(int numSamples) {
    const bool scale = Nearest(Param(kMode)) == 0;
    if (scale && !scaleMode_) {
        // The follower gets no samples in fixed mode, so what it holds is stale when scale mode
        // returns. Voices stay silent until it reports a note.
        follower_.Reset();
        note_ = -1;
        mutedForOnset_ = false;
    }
    scaleMode_ = scale;
    cleanTracking_ = Nearest(Param(kTracking)) == 0;
    key_ = std::clamp(Nearest(Param(kKey)), 0, 11);
    scale_ = std::clamp(Nearest(Param(kScale)), 0, 9);
    follower_.SetKeyAndScale(key_, scale_);
    const int lowest = Nearest(Param(kLowestNote));
    // Compared with the last index so that the follower is touched and the note dropped only on a
    // real change, not in every chunk.
    if (lowest != lastLowestIndex_) {
        lastLowestIndex_ = lowest;
        follower_.SetLowestFrequency(pitch_tracker::kLowestNoteHz[static_cast<std::size_t>(std::clamp(lowest, 0, 3))]);
        if (scaleMode_) note_ = -1;
    }
    humanize_ = Param(kHumanize);

    for (int i = 0; i < kVoices; ++i) {
        Voice& v = voices_[static_cast<std::size_t>(i)];
        v.on = VoiceParam(i, kOn) >= 0.5;
        // Detune is given in cents, shifts in semitones.
        v.detune = 0.01 * VoiceParam(i, kDetune);
        // Decibels to gain, the same as 10 to the power of dB / 20: -6 dB gives about 0.5.
        v.levelTarget = static_cast<float>(std::exp(0.05 * std::numbers::ln10 * VoiceParam(i, kLevel)));
        v.delay.target = VoiceParam(i, kDelay) * 0.001 * sampleRate;
        const double pan = VoiceParam(i, kPan);
        // Maps a pan of -1 to 1 onto a quarter circle. The squares of both gains always add up to
        // 2: the centre gives 1 and 1, hard left gives about 1.414 and 0.
        const double theta = (pan + 1.0) * std::numbers::pi / 4.0;
        v.panLeftTarget = static_cast<float>(std::numbers::sqrt2 * std::cos(theta));
        v.panRightTarget = static_cast<float>(std::numbers::sqrt2 * std::sin(theta));
        // The stereo difference shrinks with the pan and is gone at either end; otherwise a
        // hard-panned voice would leak into the other side.
        v.widthTarget = static_cast<float>(1.0 - std::fabs(pan));
        UpdateShift(v, i, false);
        if (!smoothingStarted_) {
            v.level = v.levelTarget;
            v.panLeft = v.panLeftTarget;
            v.panRight = v.panRightTarget;
            v.width = v.widthTarget;
            v.delay.current = v.delay.target;
        }
    }
    const double glide = Param(kGlide);
    for (Voice& v : voices_) v.shift.SetTimeConstantMs(glide);

    dryTarget_ = static_cast<float>(Param(kDry));
    harmonyTarget_ = static_cast<float>(std::pow(10.0, Param(kHarmonyLevel) / 20.0));
    const double f = Param(kHighCut);
    // From 19500 Hz, or 0.45 of the sample rate if lower, no low-pass is designed and default
    // coefficients are used. At 32000 Hz that limit is 14400 Hz.
    highCut_.target =
        f >= 0.45 * sampleRate || f >= 19500.0 ? biquad::Coeffs{} : biquad::LowPass(f, 0.7071067811865476, sampleRate);
    if (!smoothingStarted_) {
        dryGain_ = dryTarget_;
        harmonyGain_ = harmonyTarget_;
        highCut_.Jump();
        smoothingStarted_ = true;
    }
    // The design glides over this block and lands at its last sample.
    highCut_.SetRampLength(numSamples);
    highCut_.StartGlide();
}

void HarmonizerEffect::RestartVoices(int samplesSinceAttack) {
    // Reaches back to 3 ms before the attack: 600 samples since the pick at 48000 Hz gives a delay
    // of 744.
    const double delay = samplesSinceAttack + restartLead_;
    for (Voice& v : voices_) {
        // Only a voice that cannot be heard may restart, because the restart sets its envelope to
        // zero and moves its read position.
        if (v.on && (v.envelope <= 0.0f || !v.sounding)) {
            v.restartRequested = true;
            v.restartDelay = delay;
        }
    }
}

void HarmonizerEffect::FollowNote(float sample) {
    follower_.Push(sample, [this](const ScaleNoteFollower::Event& e) {
        switch (e.kind) {
            case ScaleNoteFollower::Event::Kind::Attack:
                // Clean tracking silences the old harmony while the new note is still unknown.
                // With no note held the voices are not allowed to sound, so there is nothing to
                // mute.
                mutedForOnset_ = cleanTracking_ && note_ >= 0;
                break;
            case ScaleNoteFollower::Event::Kind::Note:
                if (e.fromOnset) {
                    // Must be read before the two lines below overwrite the state it depends on.
                    const bool restart = note_ < 0 || mutedForOnset_;
                    note_ = e.note;
                    mutedForOnset_ = false;
                    for (int i = 0; i < kVoices; ++i) UpdateShift(voices_[static_cast<std::size_t>(i)], i, true);
                    if (restart) RestartVoices(e.samplesSinceAttack);
                } else {
                    // A change of pitch without a new attack glides, except for the first note,
                    // which has nothing to glide from. A mute set by an attack stays in force
                    // here.
                    const bool immediate = note_ < 0;
                    note_ = e.note;
                    for (int i = 0; i < kVoices; ++i) UpdateShift(voices_[static_cast<std::size_t>(i)], i, immediate);
                }
                break;
            case ScaleNoteFollower::Event::Kind::Settle:
                // The attack settled without an onset note having lifted the mute, so the harmony
                // comes back on the note still held.
                if (mutedForOnset_) {
                    mutedForOnset_ = false;
                    RestartVoices(e.samplesSinceAttack);
                }
                break;
        }
    });
}

void HarmonizerEffect::VoiceStep(Voice& v, float l, float r, float& hL, float& hR) {
    SpliceTransposer& t = v.transposer;
    // Written even while the voice is silent, so that a restart finds past input to read back
    // into.
    t.Write(l, r);
    const bool allowed = v.on && (!scaleMode_ || (note_ >= 0 && !mutedForOnset_));
    if (!allowed && !v.sounding) {
        v.restartRequested = false;
        // Silence keeps the delay lines moving, so a returning voice does not replay its old tail.
        v.left.Write(0.0f);
        v.right.Write(0.0f);
        return;
    }

    if (--v.humanizeCountdown <= 0) {
        const std::uint32_t x1 = XorShift(v.random);
        const std::uint32_t x2 = XorShift(x1);
        const std::uint32_t x3 = XorShift(x2);
        constexpr float k32 = 1.0f / 4294967296.0f;
        constexpr float k31 = 1.0f / 2147483648.0f;
        const auto period = static_cast<float>(humanizePeriod_);
        // The signed draw times 2^-32 lies within half of zero, so the next change comes after 0.5
        // to 1.5 periods, 8400 to 25200 samples at 48000 Hz.
        v.humanizeCountdown =
            static_cast<int>((static_cast<float>(static_cast<std::int32_t>(x1)) * k32 + 1.0f) * period);
        v.humanizePitch.target =
            static_cast<double>(static_cast<float>(static_cast<std::int32_t>(x2)) * k31) * humanize_;
        // Adding 1 keeps the delay from going negative. It spans 0 to 3 ms times humanize_, so up
        // to 144 samples at 48000 Hz for a setting of 1.
        v.humanizeDelay.target = (static_cast<double>(static_cast<float>(static_cast<std::int32_t>(x3)) * k31) + 1.0) *
                                 0.0015 * humanize_ * sampleRate;
        v.random = x3;
    }
    v.humanizeDelay.Advance();
    v.humanizePitch.Advance();
    v.shift.Advance();
    v.reportedShift = v.shift.current;
    // The drift draw lies between -1 and 1 times humanize_, so a full setting detunes by at most
    // 0.08 semitones, or 8 cents.
    const double requested = v.shift.current + v.detune + 0.08 * v.humanizePitch.current;

    t.targetSemitones = requested;
    if (v.sounding && !v.restartRequested) {
        t.glide = true;
    } else {
        t.glide = false;
        if (v.restartRequested && v.restartDelay > 0.0) {
            // A timed restart: read from just before the pick so the harmony's
            // attack lines up with the played one.
            t.currentSemitones = t.targetSemitones;
            t.ratio = std::exp2(t.currentSemitones / 12.0);
            // The delay limits read below depend on the ratio, so the geometry must follow the new
            // ratio first.
            t.UpdateGeometry();
            t.fading = t.nestedFade = false;
            t.CancelSearch();
            t.attackPending = false;
            const double base = t.ratio <= 1.0 ? t.minDelay : t.targetMinDelay;
            // std::clamp needs its lower bound not to exceed the upper one, so the base delay is
            // taken directly when the range is empty or the requested delay is not finite.
            t.delay = (base >= t.targetMaxDelay || !std::isfinite(v.restartDelay))
                          ? base
                          : std::clamp(v.restartDelay, base, t.targetMaxDelay);
            v.riseStep = restartRiseStep_;
        } else {
            // An ordinary start has no attack to line up with, and rises over 5 ms instead of 1
            // ms.
            t.Engage();
            v.riseStep = fadeStep_;
        }
        v.envelope = 0.0f;
        v.sounding = true;
        v.restartRequested = false;
    }

    float yl = l, yr = r;
    t.Process(yl, yr);
    v.left.Write(yl);
    v.right.Write(yr);
    v.delay.Advance();
    // Both delays add up in a single read, so the drift also works with a voice delay of zero.
    const double readDelay = v.delay.current + v.humanizeDelay.current;
    const float dl = v.left.ReadHermite(readDelay);
    const float dr = v.right.ReadHermite(readDelay);

    const float k = smoothing_;
    v.level += (v.levelTarget - v.level) * k;
    v.panLeft += (v.panLeftTarget - v.panLeft) * k;
    v.panRight += (v.panRightTarget - v.panRight) * k;
    v.width += (v.widthTarget - v.width) * k;

    // Panning acts on the mid part and width on the side part. At the centre the gains are 1, so
    // the voice's left and right come out as they were read.
    const float mid = (dl + dr) * 0.5f;
    const float side = (dl - dr) * v.width * 0.5f;
    const float g = v.level * v.envelope;
    // Adds to the caller's sums, which ProcessChunk clears for each sample.
    hL += (v.panLeft * mid + side) * g;
    hR += (v.panRight * mid - side) * g;

    if (allowed) {
        v.envelope = std::min(v.envelope + v.riseStep, 1.0f);
    } else if (v.envelope > 0.0f) {
        // A muted onset fades in 2 ms to be out of the way before the new note; other stops take 5
        // ms.
        const float step = mutedForOnset_ ? fastFadeStep_ : fadeStep_;
        v.envelope = v.envelope - step < 0.0f ? 0.0f : v.envelope - step;
    }
    // The voice counts as sounding until its fade is over, which keeps the early return above from
    // cutting off the tail.
    if (v.envelope <= 0.0f && !allowed) v.sounding = false;
}

void HarmonizerEffect::ProcessChunk(const float* inL, const float* inR, float* outL, float* outR, int n) {
    TakeUpParams(n);
    for (int j = 0; j < n; ++j) {
        float l = inL != nullptr ? inL[j] : 0.0f;
        float r = inR != nullptr ? inR[j] : 0.0f;
        // A NaN or infinity would otherwise lodge in the delay lines and filter states and outlast
        // the bad sample.
        if (!std::isfinite(l)) l = 0.0f;
        if (!std::isfinite(r)) r = 0.0f;
        // Runs ahead of the voices, so a note found at this sample already steers them at this
        // sample.
        if (scaleMode_) FollowNote((l + r) * 0.5f);
        float hL = 0.0f, hR = 0.0f;
        for (Voice& v : voices_) VoiceStep(v, l, r, hL, hR);

        // One filter for each side serves the sum of all voices; the dry signal does not pass
        // through it.
        const double yL = highCutLeft_.Process(highCut_.current, hL);
        const double yR = highCutRight_.Process(highCut_.current, hR);
        highCut_.Glide();

        dryGain_ += (dryTarget_ - dryGain_) * smoothing_;
        harmonyGain_ += (harmonyTarget_ - harmonyGain_) * smoothing_;
        // Both inputs were copied to l and r before this write, so outputs may share the input
        // buffers, even when both sides read the same one.
        if (outL != nullptr) outL[j] = dryGain_ * l + static_cast<float>(yL) * harmonyGain_;
        if (outR != nullptr) outR[j] = dryGain_ * r + static_cast<float>(yR) * harmonyGain_;
    }
    highCut_.Jump();
    // A non-finite state would feed itself from sample to sample, so both sides start over from
    // rest.
    if (!std::isfinite(highCutLeft_.s1) || !std::isfinite(highCutRight_.s1)) {
        highCutLeft_.Reset();
        highCutRight_.Reset();
    }
}

// Audio thread: no allocation, no lock.
void HarmonizerEffect::Process(float** in, float** out, int n) {
    if (in == nullptr || out == nullptr || n <= 0) return;
    if (!prepared_) {
        CopyStereoInputToOutput(in, out, n);
        return;
    }
    // A missing input channel is replaced by the other one, so a mono feed drives both sides.
    const float* inL = in[0] != nullptr ? in[0] : in[1];
    const float* inR = in[1] != nullptr ? in[1] : in[0];
    // A block longer than prepared runs in prepared-size pieces.
    for (int start = 0; start < n; start += maxBlockSize) {
        const int count = std::min<int>(maxBlockSize, n - start);
        // Null pointers are passed on without an offset, because ProcessChunk tests them to tell a
        // missing channel.
        ProcessChunk(inL != nullptr ? inL + start : nullptr, inR != nullptr ? inR + start : nullptr,
                     out[0] != nullptr ? out[0] + start : nullptr, out[1] != nullptr ? out[1] + start : nullptr, count);
    }
}

}  // namespace raredazo
