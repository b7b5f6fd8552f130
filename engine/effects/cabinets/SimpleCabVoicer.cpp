/*
 * Computes biquad coefficients, microphone gains and delays from the settings, and measures how
 * loud the result is. BuildShape calls BuildChannel for each side, which calls BuildMic for each
 * microphone; BuildMic leaves gain and arrival time at zero, and BuildShape fills them in once
 * both microphones are known. Prepare has to set the sample rate and the frequency grid before it
 * measures its reference, because it uses the same building and measuring methods as later
 * designs.
 */
#include "engine/effects/cabinets/SimpleCabVoicer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace raredazo::simple_cab {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kSpeedOfSound = 343.0;

biquad::Coeffs PeakingOrIdentity(double f, double q, double gainDb, double fs) {
    return gainDb == 0.0 ? biquad::Coeffs{} : biquad::Peaking(f, q, gainDb, fs);
}

}  // namespace

std::complex<double> ChannelWetResponse(const ChannelDesign& ch, double w) {
    // This is the unit delay, z^-1 in filter notation, hence the negative angle.
    const std::complex<double> z = std::polar(1.0, -w);
    std::complex<double> cabinet = 1.0;
    for (const biquad::Coeffs* c :
         {&ch.highPass, &ch.resonancePeak, &ch.midPeak, &ch.presencePeak, &ch.lowPass1, &ch.lowPass2, &ch.lowPass3}) {
        cabinet *= biquad::Response(*c, z);
    }
    std::complex<double> mics = 0.0;
    for (const MicDesign* m : {&ch.mic, &ch.mic2}) {
        if (m->gain == 0.0) continue;
        const std::complex<double> filters =
            biquad::Response(m->lowShelf, z) * biquad::Response(m->presencePeak, z) * biquad::Response(m->highShelf, z);
        std::complex<double> path = std::polar(1.0, -w * m->directDelay);
        if (m->reflectionGain > 0.0) {
            const double p = m->reflectionPole;
            // The reflection delay already contains the direct one, so the terms are added and not
            // chained. The phase is exact for fractional delays, whereas the effect interpolates
            // linearly.
            path += m->reflectionGain * (1.0 - p) / (1.0 - p * z) * std::polar(1.0, -w * m->reflectionDelay);
        }
        mics += m->gain * filters * path;
    }
    return cabinet * mics;
}

MicDesign Voicer::BuildMic(const MicSettings& m, const CabinetVoicing& v) const {
    const double fs = sampleRate;
    double lowTerm = 0.0, presenceTerm = 0.0, highTerm = 0.0;
    const double p = m.position;
    // Both branches reach 0 at the neutral 0.5. Position 0.75 gives x = 0.5, so +0.75 dB low, -1
    // dB presence and -4.5 dB high.
    if (p > 0.5) {
        const double x = 2.0 * (p - 0.5);
        lowTerm = 1.5 * x;
        presenceTerm = -2.0 * x;
        highTerm = -9.0 * x;
    } else if (p < 0.5) {
        const double x = 2.0 * (0.5 - p);
        presenceTerm = 3.0 * x;
        highTerm = 2.5 * x;
    }
    const MicTypeVoicing& t = kMicTypes[static_cast<std::size_t>(m.type)];
    const double d = m.distance * m.distance;
    // Grows from 0 at the cabinet towards 6 dB times the proximity factor; at 0.25 m and factor 1
    // it is about 4.9 dB.
    const double proximityLoss = 6.0 * t.proximity * (1.0 - std::exp(-d * 20.0 / 3.0));

    MicDesign out;
    const double lowDb = lowTerm + t.lowShelfDb - proximityLoss;
    out.lowShelf = lowDb == 0.0 ? biquad::Coeffs{} : biquad::LowShelf(200.0, 0.7071067811865476, lowDb, fs);
    out.presencePeak = PeakingOrIdentity(4000.0, 1.2, presenceTerm + t.presenceDb, fs);
    out.highShelf = biquad::HighShelf(3000.0, 0.7071067811865476, highTerm + t.highShelfDb, fs);
    // The reflected path is the hypotenuse over twice the reflector distance. For d = 1 and 0.35
    // it is 1.22 m, so the reflection arrives about 31 samples late at 48 kHz with gain 0.57. At d
    // = 0 the gain is 0.
    const double path = std::hypot(d, 2.0 * v.reflectorDistance);
    out.reflectionDelay = (path - d) * fs / kSpeedOfSound;
    out.reflectionGain = path > 0.0 ? 0.7 * d / path : 0.0;
    out.reflectionPole = std::exp(-2.0 * kPi * 2500.0 / fs);
    out.directDelay = 0.0;
    out.gain = 0.0;
    return out;
}

ChannelDesign Voicer::BuildChannel(const Settings& s, int side) const {
    const double fs = sampleRate;
    // Spread moves the sides in opposite directions: at 0.5 the left resonance falls by a factor
    // of 0.93 and the left presence rises by 1.09.
    const double o = side * s.spread;
    // Size 0 raises the high-pass and resonance by 1.41, size 1 lowers them to 0.71, and 0.5
    // leaves them as tabled.
    const double scale = std::pow(2.0, 0.5 - s.size);
    const CabinetVoicing& v = kCabinets[static_cast<std::size_t>(s.cabinet)];
    ChannelDesign ch;

    ch.highPass = biquad::HighPass((v.highPassHz - s.bass * v.highPassBassHz) * scale, 0.707, fs);
    ch.resonancePeak = PeakingOrIdentity(v.resonanceHz * scale * std::pow(2.0, 0.2 * o), v.resonanceQ,
                                         v.resonanceDb + s.bass * v.resonanceBassDb, fs);
    ch.midPeak = PeakingOrIdentity(v.midHz, 0.8, (s.mids - 0.5) * 12.0 + v.midDb, fs);
    ch.presencePeak = PeakingOrIdentity((v.presenceHz + s.presence * v.presenceSweepHz) * std::pow(2.0, -0.25 * o), 1.5,
                                        v.presenceDb + s.presence * v.presenceSweepDb, fs);
    const double lowPassHz = (v.lowPassHz + s.brightness * v.lowPassSweepHz) * std::pow(2.0, 0.15 * o);
    // These three Q values at one frequency make a sixth-order Butterworth low-pass, so changing
    // one alone spoils the flat passband.
    ch.lowPass1 = biquad::LowPass(lowPassHz, 0.5176380902050415, fs);
    ch.lowPass2 = biquad::LowPass(lowPassHz, 0.7071067811865475, fs);
    ch.lowPass3 = biquad::LowPass(lowPassHz, 1.9318516525781368, fs);

    MicSettings mic = s.mic;
    MicSettings mic2 = s.mic2;
    mic.position = std::clamp(mic.position + 0.2 * o, 0.0, 1.0);
    mic2.position = std::clamp(mic2.position + 0.2 * o, 0.0, 1.0);
    ch.mic = BuildMic(mic, v);
    ch.mic2 = BuildMic(mic2, v);
    return ch;
}

Design Voicer::BuildShape(const Settings& s) const {
    Design d;
    d.useMic2 = s.mic2Blend > 0.0;
    d.stereo = s.spread > 0.0;
    if (d.stereo) {
        d.left = BuildChannel(s, -1);
        d.right = BuildChannel(s, +1);
    } else {
        d.left = BuildChannel(s, 0);
        d.right = d.left;
    }
    double tA = 0.0, tB = 0.0;
    if (s.mic2Blend > 0.0) {
        tA = s.mic.distance * s.mic.distance * sampleRate / kSpeedOfSound;
        tB = s.mic2.distance * s.mic2.distance * sampleRate / kSpeedOfSound;
        // Only the difference in arrival time matters, so the nearer microphone gets no delay.
        // Distances of 0.5 and 1.0 mean 0.25 m and 1 m, giving 0 and about 105 samples at 48 kHz.
        const double nearer = std::min(tA, tB);
        tA -= nearer;
        tB -= nearer;
    }
    for (ChannelDesign* ch : {&d.left, &d.right}) {
        // The magnitudes add up to 1: a blend of 0.3 gives 0.7 and 0.3, or -0.3 when inverted.
        ch->mic.gain = 1.0 - s.mic2Blend;
        ch->mic2.gain = s.mic2Invert ? -s.mic2Blend : s.mic2Blend;
        ch->mic.directDelay = tA;
        ch->mic.reflectionDelay += tA;
        ch->mic2.directDelay = tB;
        ch->mic2.reflectionDelay += tB;
    }
    return d;
}

double Voicer::WetLoudnessDb(const Design& d) const {
    double sum = 0.0;
    for (double w : omega) {
        double power = std::norm(ChannelWetResponse(d.left, w));
        if (d.stereo) power = (power + std::norm(ChannelWetResponse(d.right, w))) / 2.0;
        sum += power;
    }
    // The threshold is 54 times 1e-20, so the floor joins the formula at -200 dB.
    if (sum < 5.4e-19) return -200.0;
    return 10.0 * std::log10(sum / 54.0);
}

void Voicer::Prepare(double fs) {
    sampleRate = fs;
    // Logarithmic steps from 60 Hz; the last point is set directly to 6000 Hz, where k = 53 would
    // land.
    for (int k = 0; k < 53; ++k) omega[k] = 2.0 * kPi * 60.0 * std::exp(k * std::log(100.0) / 53.0) / fs;
    omega[53] = 2.0 * kPi * 6000.0 / fs;

    Settings reference;
    reference.mic = {0, 0.5, 0.0};
    reference.mic2 = {1, 0.5, 0.0};
    referenceLoudnessDb = WetLoudnessDb(BuildShape(reference));
    for (int j = 0; j < 5; ++j) {
        Settings s = reference;
        s.cabinet = j;
        Design d;
        // Built as BuildShape would with no blend or spread, so cabinet 0 equals the reference and
        // gets a trim of 0 dB.
        d.left = BuildChannel(s, 0);
        d.left.mic.gain = 1.0;
        d.left.mic2.gain = 0.0;
        d.left.mic.directDelay = d.left.mic2.directDelay = 0.0;
        d.right = d.left;
        cabinetTrimDb[static_cast<std::size_t>(j)] = referenceLoudnessDb - WetLoudnessDb(d);
    }
}

}  // namespace raredazo::simple_cab
