/*
 * Places a mono mix of the input at an azimuth, elevation and distance around a listener and
 * renders a left and a right ear signal. Process works in sub-blocks: AdvanceMotionAndSmoothing
 * moves the position, ComputeCoefficients turns it into delays, gains and filters, and the sample
 * loop ramps the delays and gains from the previous sub-block's values. Distance damping and a
 * comb feed one ring that both ears read at their own delay, followed by per-ear filters and the
 * room taps. Prepare must succeed first, as it sizes the rings and derives the latency the dry
 * path shares.
 */
#include "engine/effects/modulation/Spatial3DEffect.h"

#include <algorithm>
#include <cmath>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/framework/OnePole.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace {

using effect_math::kTwoPi;
constexpr double kDegrees = 0.017453292519943295;
constexpr int kMotionSubBlock = 64;
// Speeds of the seven motion phases relative to the motion rate. The last four are used together
// in mode 5, and their ratios make that path repeat only after 100 base cycles.
constexpr std::array<double, 7> kMotionMultipliers = {1.0, 2.0, 0.25, 0.37, 0.61, 0.29, 0.23};
// The longest tap has to stay below the 45 ms that Prepare gives the room ring.
constexpr std::array<double, 4> kRoomTapsMs = {13.7, 19.3, 27.1, 33.9};

using effect_math::Finite;
using effect_math::Flush;
using effect_math::kFlushFloor;
inline double Frac(double x) {
    return x - std::floor(x);
}

// Halves away from zero.
inline double RoundAway(double x) {
    return std::round(x);
}

// One step of a one-pole low-pass given by its pole, the state flushed.
inline float PoleLowPass(float& state, float pole, float x) {
    // The two weights add up to 1, so a steady input passes at unity gain whatever the pole.
    state = Flush(pole * state + (1.0f - pole) * x);
    return state;
}

// Allocates, so it is for Prepare and not for the audio path. The minimum of 4 keeps the index
// wrap and the two-point read valid at very low rates.
void ResizeRing(std::vector<float>& data, std::size_t size) {
    data.assign(std::max<std::size_t>(size, 4), 0.0f);
}

}  // namespace

// Pole of a one-pole low-pass, exp(-2 pi fc / fs). The cutoff is capped just below half the sample
// rate, so 20000 Hz is still usable at low rates.
double Spatial3DEffect::Pole(double cutoff) const {
    return std::exp(-kTwoPi * std::min(cutoff, 0.49 * sampleRate) / sampleRate);
}

// Invalid arguments, a NaN rate included, return before anything is changed, so an earlier setup
// stays in force.
void Spatial3DEffect::Prepare(double fs, int blockSize) {
    if (blockSize < 1 || !(fs > 0.0)) return;
    sampleRate = fs;
    maxBlockSize = blockSize;
    // The same pole as the strongest head shadow (1500 Hz), rounded to float as shadowPole is, and
    // with the same 0.999999 cap. If the shadow curve in ComputeCoefficients changes, this has to
    // change with it.
    const auto p = static_cast<float>(std::exp(-kTwoPi * std::min(1500.0, 0.49 * fs) / fs));
    const double g = p >= 0.999999f ? p / 1e-6 : p / (1.0 - p);
    // Covers half the largest interaural delay plus the largest filter delay that
    // ComputeCoefficients subtracts, so no ear needs a negative delay. At 48000 Hz that is 15.74 +
    // 4.61, rounded up to 21, plus 1 = 22 samples.
    latency_ = static_cast<std::int32_t>(std::ceil(fs * 0.00032790769474424694 + g)) + 1;
    const auto latency = static_cast<std::size_t>(latency_);
    // Room for the latency, the distance delay at the maximum distance of 10 and the interaural
    // delay. At 48000 Hz the ring has 1431 + 8 + 22 = 1461 samples, while the longest delay is
    // about 1437.
    ResizeRing(main_.data, static_cast<std::size_t>(std::ceil(fs * 0.02981033433992581)) + 8 + latency);
    ResizeRing(comb_.data, static_cast<std::size_t>(std::ceil(0.004 * fs)) + 4);
    ResizeRing(room_.data, static_cast<std::size_t>(std::ceil(0.045 * fs)) + 4);
    ResizeRing(dryL_.data, latency + 4);
    ResizeRing(dryR_.data, latency + 4);
    combTap_ = static_cast<std::size_t>(0.0007 * fs);
    for (std::size_t i = 0; i < 4; ++i) roomTaps_[i] = static_cast<std::size_t>(fs * 0.001 * kRoomTapsMs[i]);
    prepared_ = true;
    Reset();
}

// Clears the audio history and restarts the motion but keeps the parameters and ring sizes, so it
// allocates nothing.
void Spatial3DEffect::Reset() {
    for (Ring* r : {&main_, &comb_, &room_, &dryL_, &dryR_}) {
        std::fill(r->data.begin(), r->data.end(), 0.0f);
        r->index = 0;
    }
    shadowState_[0] = shadowState_[1] = 0.0f;
    airState_ = 0.0f;
    roomState_[0] = roomState_[1] = 0.0f;
    for (Biquad* b : {&notch_[0], &notch_[1], &shelf_[0], &shelf_[1]}) b->Reset();
    // All seven phases start from the same point, given in degrees: 90 becomes 0.25 of a cycle. A
    // changed motionPhase is picked up here and not while the motion runs.
    motionPhases_.fill(Frac(motionPhase_ / 360.0));
    smoothAzimuth_ = azimuth_;
    smoothElevation_ = elevation_;
    smoothDistance_ = distance_;
    // Makes the next sub-block jump to its target position instead of gliding there from the base
    // position.
    positionInitialised_ = false;
    previousGain_[0] = previousGain_[1] = 1.0f;
    previousDelay_[0] = previousDelay_[1] = latency_;
    currentItdUs_ = currentIldDb_ = 0.0;
}

void Spatial3DEffect::SetParam(const std::string& key, double value) {
    // The tempo has no row in the parameter table, so it is checked and clamped here.
    if (key == "bpm") {
        if (std::isfinite(value)) bpm_ = tempo_sync::ClampBpm(value);
        return;
    }
    const std::size_t row = RowIndex(spatial3d::kParams, key);
    // RowIndex returns the table size for an unknown key, which is ignored.
    if (row == spatial3d::kParams.size()) return;
    // Nothing a parameter can carry may reach the model: the rows ignore non-finite values.
    const EffectParamSpec& spec = spatial3d::kParams[row];
    switch (row) {
        case Row("azimuth"):
            StoreParam(spec, value, azimuth_);
            break;
        case Row("elevation"):
            StoreParam(spec, value, elevation_);
            break;
        case Row("distance"):
            StoreParam(spec, value, distance_);
            break;
        case Row("motionMode"):
            StoreParam(spec, value, motionMode_);
            break;
        case Row("motionRate"):
            StoreParam(spec, value, motionRate_);
            break;
        case Row("syncMode"):
            StoreParam(spec, value, syncMode_);
            break;
        case Row("syncDivision"):
            StoreParam(spec, value, syncDivision_);
            break;
        case Row("motionDepth"):
            StoreParam(spec, value, motionDepth_);
            break;
        case Row("motionElevDepth"):
            StoreParam(spec, value, motionElevDepth_);
            break;
        case Row("motionDistDepth"):
            StoreParam(spec, value, motionDistDepth_);
            break;
        case Row("motionDirection"):
            StoreParam(spec, value, motionDirection_);
            break;
        case Row("motionPhase"):
            StoreParam(spec, value, motionPhase_);
            break;
        case Row("motionSmooth"):
            StoreParam(spec, value, motionSmooth_);
            break;
        case Row("motionSeed"):
            StoreParam(spec, value, motionSeed_);
            break;
        case Row("roomAmount"):
            StoreParam(spec, value, roomAmount_);
            break;
        case Row("listenMode"):
            StoreParam(spec, value, listenMode_);
            break;
        case Row("delayMode"):
            StoreParam(spec, value, delayMode_);
            break;
        case Row("mix"):
            StoreParam(spec, value, mix_);
            break;
        case Row("outputTrim"):
            StoreParam(spec, value, outputTrim_);
            break;
        default:
            break;
    }
}

// Besides the parameters this answers read-only values. The "current" ones are published at the
// end of Process, so they describe the last sub-block rendered.
double Spatial3DEffect::GetParam(const std::string& key) const {
    if (key == "azimuth") return azimuth_;
    if (key == "elevation") return elevation_;
    if (key == "distance") return distance_;
    if (key == "mix") return mix_;
    if (key == "roomAmount") return roomAmount_;
    if (key == "listenMode") return listenMode_;
    if (key == "delayMode") return delayMode_;
    if (key == "outputTrim") return outputTrim_;
    if (key == "motionMode") return motionMode_;
    if (key == "motionRate") return motionRate_;
    if (key == "syncMode") return syncMode_;
    if (key == "syncDivision") return syncDivision_;
    if (key == "bpm") return bpm_;
    if (key == "motionDepth") return motionDepth_;
    if (key == "motionElevDepth") return motionElevDepth_;
    if (key == "motionDistDepth") return motionDistDepth_;
    if (key == "motionPhase") return motionPhase_;
    if (key == "motionDirection") return motionDirection_;
    if (key == "motionSmooth") return motionSmooth_;
    if (key == "motionSeed") return motionSeed_;
    if (key == "effectiveRate") return EffectiveMotionRateHz();
    if (key == "currentAzimuth") return currentAzimuth_;
    if (key == "currentElevation") return currentElevation_;
    if (key == "currentDistance") return currentDistance_;
    if (key == "currentItdUs") return currentItdUs_;
    if (key == "currentIldDb") return currentIldDb_;
    return 0.0;
}

// In sync mode one motion cycle lasts the chosen number of beats: 120 bpm gives 2 Hz for 1 beat
// and 0.5 Hz for 4. A division of practically zero beats gives the maximum rate instead of
// dividing by it.
double Spatial3DEffect::EffectiveMotionRateHz() const {
    if (syncMode_ != 1) return motionRate_;
    const double beats = tempo_sync::DivisionBeats(syncDivision_);
    if (!(beats > 1e-9)) return spatial3d::kMaxMotionRateHz;
    return std::clamp(tempo_sync::ClampBpm(bpm_) / 60.0 / beats, spatial3d::kMinMotionRateHz,
                      spatial3d::kMaxMotionRateHz);
}

// Moves the motion on by k samples in one step, adds it to the base position and lets the smoothed
// position follow. With mode 0 the phases stand still and the target is the base position.
void Spatial3DEffect::AdvanceMotionAndSmoothing(int k) {
    const double direction = motionDirection_ == 0 ? 1.0 : -1.0;
    const double rate = EffectiveMotionRateHz();
    if (motionMode_ != 0) {
        for (std::size_t i = 0; i < 7; ++i)
            motionPhases_[i] = Frac(motionPhases_[i] + (k / sampleRate) * rate * kMotionMultipliers[i]);
    }
    // The four offsets are a fixed function of the seed, so a seed gives the same mode 5 path each
    // time. They are recomputed just when the seed changes.
    if (motionSeed_ != offsetSeed_) {
        offsetSeed_ = motionSeed_;
        constexpr std::array<double, 4> c = {0.0, 78.233, 156.466, 234.699};
        for (std::size_t j = 0; j < 4; ++j)
            offsets_[j] = kTwoPi * Frac(43758.5453 * std::sin(motionSeed_ * 12.9898 + c[j]));
    }
    const auto& p = motionPhases_;
    // The index i counts from 1, so s(1, x) runs at the motion rate, s(2, x) at twice and s(3, x)
    // at a quarter of it.
    auto s = [&](std::size_t i, double x) { return std::sin(kTwoPi * direction * p[i - 1] + x); };
    double az = azimuth_, el = elevation_, r = distance_;
    const double dh = motionDepth_, dv = motionElevDepth_, dd = motionDistDepth_;
    // Modes 1 and 4 make full turns whatever motionDepth is; the others scale their azimuth swing
    // by it or leave the azimuth alone. Distance is scaled rather than shifted, so the movement
    // grows with the base distance.
    switch (motionMode_) {
        case 1:
            az += 360.0 * direction * p[0];
            el += 30.0 * dv * s(1, 0.0);
            r *= 1.0 + 0.4 * dd * s(1, 0.0);
            break;
        case 2:
            el += 80.0 * dv * s(1, 0.0);
            r *= 1.0 + 0.3 * dd * s(2, 0.0);
            break;
        case 3:
            az += 70.0 * dh * s(1, 0.0);
            el += 40.0 * dv * s(2, 0.0);
            break;
        case 4:
            az += 360.0 * direction * p[0];
            el += 70.0 * dv * s(3, 0.0);
            r *= 1.0 + 0.5 * dd * s(3, 0.0);
            break;
        case 5:
            az += 120.0 * dh * (0.6 * s(4, offsets_[0]) + 0.4 * s(5, offsets_[1]));
            el += 45.0 * dv * s(6, offsets_[2]);
            r *= 1.0 + 0.4 * dd * s(7, offsets_[3]);
            break;
        case 6:
            az += 90.0 * dh * (1.0 - std::cos(kTwoPi * direction * p[0]));
            el += 20.0 * dv * s(1, 0.0);
            r *= 1.0 + 0.6 * dd * s(1, 0.0);
            break;
        default:
            break;
    }
    el = std::clamp(el, -90.0, 90.0);
    r = std::clamp(r, 0.2, 10.0);
    if (!positionInitialised_) {
        smoothAzimuth_ = az;
        smoothElevation_ = el;
        smoothDistance_ = r;
        positionInitialised_ = true;
        return;
    }
    // The rate is multiplied by k because this one step stands for k samples. The time constant is
    // 10 ms at motionSmooth 0 and 200 ms at 1.
    const double c = OnePoleSmoothingCoefficient(k / (0.19 * motionSmooth_ + 0.01), sampleRate);
    // Whole turns are taken out so the azimuth takes the short way round. From 170 to -170, 340 /
    // 360 rounds to 1 turn and the difference becomes -340 + 360 = 20 degrees. This also hides the
    // jump when an orbit phase wraps, and lets smoothAzimuth_ leave the -180 to 180 range.
    const double turns = RoundAway((smoothAzimuth_ - az) / 360.0);
    smoothAzimuth_ += (az - smoothAzimuth_ + 360.0 * turns) * c;
    smoothElevation_ += (el - smoothElevation_) * c;
    smoothDistance_ += (r - smoothDistance_) * c;
}

// Derives one sub-block's settings from the smoothed position, so it must run after
// AdvanceMotionAndSmoothing. The notch and shelf filters are updated in place and are not part of
// the returned set.
Spatial3DEffect::CoefficientSet Spatial3DEffect::ComputeCoefficients(bool speakers, float roomAmount) {
    const double fs = sampleRate;
    CoefficientSet set;
    const double theta = smoothAzimuth_ * kDegrees;
    const double st = std::sin(theta), ct = std::cos(theta);
    const double d = std::clamp(smoothDistance_, 0.2, 10.0);
    const double phi = std::clamp(smoothElevation_, -90.0, 90.0);
    const double cp = std::cos(phi * kDegrees);
    // Sideways share of the direction: 1 is fully right, -1 fully left, and 0 is ahead, behind,
    // above or below.
    const double e = std::clamp(cp * st, -1.0, 1.0);
    // 0 straight ahead, 0.5 at the side or overhead, 1 straight behind.
    const double back = (1.0 - ct * cp) / 2.0;
    const double q = std::min(smoothElevation_ / 90.0, 1.0);

    // A source fully to the right gives about 656 microseconds, split evenly between the ears as a
    // plus and a minus. In speaker mode there is no interaural delay.
    const double itd = speakers ? 0.0 : 0.0002551020408163265 * (std::asin(e) + e);
    const double half = 0.5 * itd * fs;
    const double distanceDelay = delayMode_ == 1 ? 0.0029154518950437317 * fs * d : 0.0;

    const double scale = speakers ? 0.5 : 1.0;
    double amount[2] = {0.0, 0.0};
    double cutoff[2] = {20000.0, 20000.0};
    // Only the ear turned away from the source is shadowed. Its cutoff falls from 20000 Hz to 1500
    // Hz at amount 1, or to about 5477 Hz in speaker mode, where the amount stops at 0.5.
    if (e > 0.0) {
        amount[0] = scale * e;
        cutoff[0] = 20000.0 * std::exp(-2.5902671654458267 * std::min(amount[0], 1.0));
    } else if (e < 0.0) {
        amount[1] = -scale * e;
        cutoff[1] = 20000.0 * std::exp(-2.5902671654458267 * std::min(amount[1], 1.0));
    }
    double groupDelay[2];
    for (int c = 0; c < 2; ++c) {
        set.shadowAmount[c] = static_cast<float>(amount[c]);
        set.shadowPole[c] = static_cast<float>(Pole(cutoff[c]));
        const double qx = std::min(static_cast<double>(set.shadowPole[c]), 0.999999);
        // Low-frequency delay of the shadow low-pass in samples. It is subtracted below, weighted
        // by the amount mixed in, so that the filter does not widen the interaural delay. The cap
        // on qx keeps the divisor above zero.
        groupDelay[c] = qx / (1.0 - qx);
    }
    set.delay[0] = latency_ + distanceDelay + half - amount[0] * groupDelay[0];
    set.delay[1] = latency_ + distanceDelay - half - amount[1] * groupDelay[1];

    // Nearer than distance 1 the level difference grows, up to 1.64 times at 0.2.
    const double ePrime = d < 1.0 ? e * ((1.0 - d) * 0.8 + 1.0) : e;
    const double ild = (speakers ? 16.0 : 9.0) * ePrime;
    // The far ear takes 65 percent of the difference as a cut and the near ear 35 percent as a
    // boost. With 9 dB to the right, left gets -5.85 dB and right +3.15 dB.
    const double leftDb = ild >= 0.0 ? -0.65 * ild : -0.35 * ild;
    const double rightDb = ild >= 0.0 ? 0.35 * ild : 0.65 * ild;
    // Unity at distance 1.5 and 0.5 at 3; closer than 0.75 the gain holds at 2.
    const double distanceGain = d < 0.25 ? 2.0 : std::clamp(1.5 / d, 0.1, 2.0);
    set.gain[0] = static_cast<float>(distanceGain * std::pow(10.0, leftDb / 20.0));
    set.gain[1] = static_cast<float>(distanceGain * std::pow(10.0, rightDb / 20.0));

    // Damping starts beyond distance 1.5 and is complete at 10, where the cutoff has dropped from
    // 20000 Hz to 4000 Hz.
    set.airAmount = static_cast<float>(std::clamp((d - 1.5) / 8.5, 0.0, 1.0));
    set.airPole = static_cast<float>(Pole(20000.0 * std::exp(-1.6094379124341003 * set.airAmount)));
    set.combAmount = speakers ? 0.0f : static_cast<float>(0.25 * back);
    // A near source still sends a quarter of the room amount; the full amount is reached at
    // distance 5.5.
    set.roomSend = static_cast<float>(roomAmount * (0.25 + 0.75 * std::clamp((d - 0.5) * 0.2, 0.0, 1.0)));
    set.roomPole = static_cast<float>(Pole(4000.0));

    {
        // The dip rises with elevation: about 6000 Hz at -90 degrees, 8124 Hz at 0 and 11000 Hz at
        // 90, held below half the sample rate.
        const double fc =
            std::min(std::max(std::exp((q + 1.0) * 0.3030679017851581 + 8.699514748210191), 20.0), 0.45 * fs);
        const biquad::Coeffs k = biquad::Peaking(fc, 3.0, speakers ? -3.5 : -9.0, fs);
        for (Biquad& b : notch_) b.SetCoeffs(k);
    }
    {
        // Brighter in front, duller behind: +2 dB straight ahead, -8 dB straight behind, and 1 - 4
        // + 3 = 0 dB overhead. For gains that close to zero no shelf is designed.
        const double gainDb = (2.0 * (1.0 - back) - 8.0 * back + 3.0 * q) * (speakers ? 0.6 : 1.0);
        biquad::Coeffs design;
        if (std::fabs(gainDb) >= 1e-4) {
            const double f = fs < 10000.0 ? 0.45 * fs : 4500.0;
            design = biquad::HighShelf(f, biquad::ShelfQ(0.7, gainDb), gainDb, fs);
        }
        for (Biquad& b : shelf_) b.SetCoeffs(design);
    }
    latestItdUs_ = itd * 1e6;
    latestIldDb_ = ild;
    return set;
}

// Reads between two samples of the main ring. The newest sample must already be at main_.index, so
// the call belongs between the write and the advance. With 100 samples, index 3 and delay 5.25,
// the position is 97.75: a quarter of sample 97 plus three quarters of 98.
float Spatial3DEffect::ReadMain(double delay) const {
    const std::size_t length = main_.data.size();
    const double d = std::clamp(delay, 0.0, static_cast<double>(length) - 2.0);
    double position = static_cast<double>(main_.index) - d;
    if (position < 0.0) position += static_cast<double>(length);
    const auto i0 = static_cast<std::size_t>(position);
    const auto t = static_cast<float>(position - static_cast<double>(i0));
    const std::size_t i1 = i0 + 1 >= length ? 0 : i0 + 1;
    // Adding the length to a tiny negative position can round to the length itself; the modulo
    // then brings i0 back to 0.
    return main_.data[i0 % length] * (1.0f - t) + main_.data[i1] * t;
}

void Spatial3DEffect::Process(float** in, float** out, int n) {
    // Audio path: no allocation, no lock, no throw.
    if (out == nullptr || n <= 0) return;
    if (!prepared_) {
        if (in != nullptr) CopyStereoInputToOutput(in, out, n);
        return;
    }
    // The output trim applies to the wet part alone.
    const float wetFactor = static_cast<float>(mix_ * std::pow(10.0, outputTrim_ / 20.0));
    const float dryFactor = 1.0f - mix_;
    const bool speakers = listenMode_ == 1;
    const bool doppler = delayMode_ == 1;
    const float* inL = in != nullptr ? in[0] : nullptr;
    const float* inR = in != nullptr ? in[1] : nullptr;
    const std::size_t dryTap = std::min(static_cast<std::size_t>(latency_), dryL_.data.size() - 1);
    const std::size_t combTap = std::min(combTap_, comb_.data.size() - 1);
    std::array<std::size_t, 4> roomTaps{};
    for (std::size_t t = 0; t < 4; ++t) roomTaps[t] = std::min(roomTaps_[t], room_.data.size() - 1);
    // Reads tap samples behind the write position. The tap must be shorter than the ring, which
    // the limits above ensure.
    auto back = [](const Ring& r, std::size_t tap) {
        const std::size_t len = r.data.size();
        return r.data[r.index >= tap ? r.index - tap : r.index + len - tap];
    };
    auto advance = [](Ring& r) { r.index = r.index + 1 == r.data.size() ? 0 : r.index + 1; };

    for (int start = 0; start < n; start += kMotionSubBlock) {
        const int k = std::min(kMotionSubBlock, n - start);
        AdvanceMotionAndSmoothing(k);
        const CoefficientSet c = ComputeCoefficients(speakers, roomAmount_);
        const double oldDelay[2] = {previousDelay_[0], previousDelay_[1]};
        const float oldGain[2] = {previousGain_[0], previousGain_[1]};
        // The new values are stored as the start of the next ramp, so the old ones have to be
        // copied first.
        previousDelay_[0] = c.delay[0], previousDelay_[1] = c.delay[1];
        previousGain_[0] = c.gain[0], previousGain_[1] = c.gain[1];

        for (int i = 1; i <= k; ++i) {
            const int j = start + i - 1;
            // Runs from 1/k to 1, so the last sample lands exactly on the new values, also in a
            // short final sub-block: 100 samples are split into 64 and 36.
            const float f = static_cast<float>(i) / static_cast<float>(k);
            // A sample that is not finite is read as silence.
            const float a = inL != nullptr ? Finite(inL[j]) : 0.0f;
            // A missing right input repeats the left one. Both inputs are read before either
            // output is written, so in and out may share buffers.
            const float b = inR != nullptr ? Finite(inR[j]) : a;
            const float x = inR != nullptr ? (a + b) * 0.5f : a;

            const float sA = PoleLowPass(airState_, c.airPole, x);
            const float y = x * (1.0f - c.airAmount) + sA * c.airAmount;

            comb_.data[comb_.index] = y;
            const float r = back(comb_, combTap);
            advance(comb_);
            main_.data[main_.index] = y + c.combAmount * r;

            float wet[2];
            for (int e = 0; e < 2; ++e) {
                float v;
                // Sliding a single read point shifts the pitch as the source moves. The other
                // branch fades between two fixed delays and so avoids that shift.
                if (doppler) {
                    v = ReadMain(oldDelay[e] + (c.delay[e] - oldDelay[e]) * f);
                } else {
                    v = ReadMain(c.delay[e]) * f + ReadMain(oldDelay[e]) * (1.0f - f);
                }
                // Runs for the unshadowed ear too, so its state is up to date when the source
                // crosses to the other side.
                const float s = PoleLowPass(shadowState_[e], c.shadowPole[e], v);
                if (c.shadowAmount[e] > 0.0f) v = v * (1.0f - c.shadowAmount[e]) + s * c.shadowAmount[e];
                float z = v;
                for (Biquad* bq : {&notch_[e], &shelf_[e]}) z = static_cast<float>(bq->Process(z, kFlushFloor));
                wet[e] = (oldGain[e] + (c.gain[e] - oldGain[e]) * f) * z;
            }
            advance(main_);

            // Written even when the send is 0, so the ring fills with silence and old echoes do
            // not return when the send is raised.
            room_.data[room_.index] = y * c.roomSend;
            if (c.roomSend > 0.0f) {
                const float u1 = 0.5f * back(room_, roomTaps[0]);
                const float u2 = 0.4f * back(room_, roomTaps[1]);
                const float u3 = 0.32f * back(room_, roomTaps[2]);
                const float u4 = 0.25f * back(room_, roomTaps[3]);
                // Each tap's left and right weights add up to 2, halved again in the filter line.
                // Taps 1 and 3 lean left, 2 and 4 right.
                const float roomIn[2] = {1.7f * u1 + 0.39999998f * u2 + 1.35f * u3 + 0.19999999f * u4,
                                         0.3f * u1 + 1.6f * u2 + 0.65f * u3 + 1.8f * u4};
                for (int e = 0; e < 2; ++e) {
                    roomState_[e] = Flush(c.roomPole * roomState_[e] + roomIn[e] * (1.0f - c.roomPole) * 0.5f);
                    wet[e] += roomState_[e];
                }
            } else {
                for (float& s : roomState_) s = Flush(s * c.roomPole);
            }
            advance(room_);

            // The dry signal is delayed by the latency so that it lines up with the wet signal
            // before any distance delay.
            dryL_.data[dryL_.index] = a;
            dryR_.data[dryR_.index] = b;
            const float dry[2] = {back(dryL_, dryTap), back(dryR_, dryTap)};
            advance(dryL_);
            advance(dryR_);

            if (out[0] != nullptr) out[0][j] = dry[0] * dryFactor + wet[0] * wetFactor;
            if (out[1] != nullptr) out[1][j] = dry[1] * dryFactor + wet[1] * wetFactor;
        }
    }

    // Brings the unwrapped azimuth back to -180 up to 180 for display: 190 becomes 10 - 180 =
    // -170. fmod keeps the sign, hence the extra turn for negative results.
    const double wrapped = std::fmod(smoothAzimuth_ + 180.0, 360.0);
    currentAzimuth_ = (wrapped < 0.0 ? wrapped + 360.0 : wrapped) - 180.0;
    currentElevation_ = std::clamp(smoothElevation_, -90.0, 90.0);
    currentDistance_ = std::clamp(smoothDistance_, 0.2, 10.0);
    currentItdUs_ = latestItdUs_;
    currentIldDb_ = latestIldDb_;
}

}  // namespace raredazo
