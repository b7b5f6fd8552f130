#pragma once

#include <complex>
#include <vector>

#include <unsupported/Eigen/FFT>

namespace raredazo::stft {

// One phase-vocoder pitch shifter over a window of analysis length A and
// synthesis length S with hop h (S a multiple of h, A >= 2S). Transform takes
// an input window of A + S samples whose newest S samples just arrived and
// overlap-adds its frames into an output window of the same length; the
// output window's samples A - S .. A - 1 are then complete and hold the
// shifted input of S samples earlier. Read out over the next S input samples,
// the chain delays its input by 3S, which is A - S for the geometries in use
// (all with A = 4S).
//
// The core shifts each frame's partials by the pitch factor with phase
// propagation; with a quefrency above 0 it keeps the cepstral envelope of
// the spectrum (scaled in frequency by the timbre factor); with
// normalisation each frame keeps its energy. Configure allocates; the rest
// does not.
class StftPitchShifter {
public:
    void Configure(int analysis, int synthesis, int hop, double sampleRate);
    void SetOptions(double factor, double quefrencySeconds, double timbre, bool normalize);
    void Reset();
    void Transform(const double* inputWindow, double* outputWindow);
    // One frame of Transform, the one ending at A + p (p = h, 2h, ..., S):
    // it needs only the input window up to that sample, so a streaming owner
    // runs it as soon as that sample has arrived.
    void TransformFrame(const double* inputWindow, double* outputWindow, int p);

    int Analysis() const { return analysis_; }
    int Synthesis() const { return synthesis_; }
    int Hop() const { return hop_; }

private:
    void ShiftFrame();
    void Envelope(const std::vector<double>& magnitude, std::vector<double>& envelope);

    int analysis_ = 0;
    int synthesis_ = 0;
    int hop_ = 0;
    double sampleRate_ = 48000.0;
    double factor_ = 1.0;
    double quefrency_ = 0.0;
    double timbre_ = 1.0;
    bool normalize_ = true;
    // Eigen's FFT in half-spectrum, unscaled form; its tables and scratch are
    // grown by Configure's first transforms, so later calls allocate nothing.
    Eigen::FFT<double> fft_;
    std::vector<double> analysisWindow_;
    std::vector<double> synthesisWindow_;
    std::vector<double> samples_;              // one frame in time
    std::vector<std::complex<double>> frame_;  // its half spectrum, bins 0 .. A/2
    std::vector<double> cepstrum_;
    std::vector<std::complex<double>> logSpectrum_;
    std::vector<double> magnitude_, frequency_, lastPhase_, sumPhase_;
    std::vector<double> shiftedMagnitude_, shiftedFrequency_;
    std::vector<double> envelope_, flat_;
};

}  // namespace raredazo::stft
