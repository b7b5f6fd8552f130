#pragma once

#include <complex>
#include <vector>

namespace raredazo::stft {

// Radix-2 complex FFT of a fixed power-of-two size. Prepare allocates the
// tables; the transforms run in place without allocation.
class Fft {
public:
    void Prepare(int size);
    int Size() const { return size_; }
    void Forward(std::complex<double>* data) const { Run(data, false); }
    // Unscaled inverse: the result is size times the signal.
    void Inverse(std::complex<double>* data) const { Run(data, true); }

private:
    void Run(std::complex<double>* data, bool inverse) const;

    int size_ = 0;
    std::vector<int> bitReverse_;
    std::vector<std::complex<double>> twiddles_;
};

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
    Fft fft_;
    std::vector<double> analysisWindow_;
    std::vector<double> synthesisWindow_;
    std::vector<std::complex<double>> frame_;
    std::vector<std::complex<double>> cepstrum_;
    std::vector<double> magnitude_, frequency_, lastPhase_, sumPhase_;
    std::vector<double> shiftedMagnitude_, shiftedFrequency_;
    std::vector<double> envelope_, flat_;
};

}  // namespace raredazo::stft
