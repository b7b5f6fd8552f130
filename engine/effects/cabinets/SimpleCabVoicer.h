#pragma once

// The designed cabinet: turns a handful of cabinet, microphone and tone
// settings into a filter design (per stereo side a chain of seven biquads and
// two microphones with time of flight and one low-passed reflection), and
// measures the loudness of a design. Pure double-precision computation.

#include <array>
#include <complex>

#include "engine/effects/catalog/CabHarmonizerMidiCatalog.h"
#include "engine/effects/framework/Biquad.h"

namespace raredazo::simple_cab {

struct MicSettings {
    int type = 0;           // row of kMicTypes
    double position = 0.5;  // 0.5 neutral; lower is brighter, higher darker and fuller
    double distance = 0.0;  // the distance in metres is distance squared
};

struct Settings {
    int cabinet = 0;  // row of kCabinets
    double size = 0.5;
    double bass = 0.5;
    double mids = 0.5;
    double presence = 0.5;
    double brightness = 0.5;
    MicSettings mic;
    MicSettings mic2{1, 0.5, 0.0};
    double mic2Blend = 0.0;
    bool mic2Invert = false;
    double spread = 0.0;
    double outputGainDb = 0.0;
    bool autoLevel = false;
    double mix = 1.0;
};

struct CabinetVoicing {
    double highPassHz, highPassBassHz, resonanceHz, resonanceQ, resonanceDb, resonanceBassDb, midHz, midDb, presenceHz,
        presenceSweepHz, presenceDb, presenceSweepDb, lowPassHz, lowPassSweepHz, reflectorDistance;
};

// Rows in the order of kCabinetLabels.
inline constexpr std::array<CabinetVoicing, 5> kCabinets = {{
    {90, 50, 140, 0.6, 6, 8, 500, 0, 2000, 1500, -1, 9, 4200, 2100, 0.35},
    {120, 60, 115, 1.0, 3, 6, 700, 1.5, 2400, 1600, -1, 8, 4800, 2400, 0.30},
    {105, 55, 105, 0.9, 4, 7, 600, 1.0, 2200, 1500, -1, 9, 4500, 2200, 0.32},
    {95, 50, 125, 0.7, 5, 8, 500, 0, 2100, 1500, -1, 9, 4300, 2100, 0.30},
    {100, 50, 160, 0.8, 3.5, 6, 450, -1.5, 2800, 1700, 0, 8, 5200, 2400, 0.35},
}};

struct MicTypeVoicing {
    double lowShelfDb, presenceDb, highShelfDb, proximity;
};

// Rows in the order of kMicTypeLabels.
inline constexpr std::array<MicTypeVoicing, 3> kMicTypes = {{
    {0, 0, 0, 1.0},
    {3, -2, -6, 1.3},
    {-1, -1.5, 4, 1.0},
}};

struct MicDesign {
    biquad::Coeffs lowShelf, presencePeak, highShelf;
    double directDelay = 0.0;      // samples
    double reflectionDelay = 0.0;  // samples, including directDelay
    double reflectionGain = 0.0;
    double reflectionPole = 0.0;
    double gain = 0.0;
};

struct ChannelDesign {
    biquad::Coeffs highPass, resonancePeak, midPeak, presencePeak, lowPass1, lowPass2, lowPass3;
    MicDesign mic, mic2;
};

struct Design {
    ChannelDesign left, right;
    double levelGain = 1.0;
    double outputGain = 1.0;
    double mix = 1.0;
    bool useMic2 = false;
    bool stereo = false;
};

// Wet response of one side at omega (radians per sample): the cabinet chain
// times the sum of the microphone terms.
std::complex<double> ChannelWetResponse(const ChannelDesign& channel, double omega);

class Voicer {
public:
    Voicer() { Prepare(48000.0); }

    void Prepare(double sampleRate);
    Design BuildShape(const Settings& settings) const;
    // side: -1 left, +1 right, 0 centre (no spread).
    ChannelDesign BuildChannel(const Settings& settings, int side) const;
    MicDesign BuildMic(const MicSettings& mic, const CabinetVoicing& voicing) const;
    double WetLoudnessDb(const Design& design) const;

    double sampleRate = 48000.0;
    double referenceLoudnessDb = 0.0;
    std::array<double, 54> omega{};
    std::array<double, 5> cabinetTrimDb{};
};

}  // namespace raredazo::simple_cab
