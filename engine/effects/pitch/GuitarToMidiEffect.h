#pragma once

#include <array>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/NoteBlock.h"
#include "engine/effects/pitch/NoteTracker.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

namespace guitar_to_midi {
// Pitch-bend ranges in semitones, indexed by "bendRange".
inline constexpr std::array<double, 4> kBendRanges = {2.0, 12.0, 24.0, 48.0};
}  // namespace guitar_to_midi

// "guitar_to_midi": segments a monophonic guitar line into notes with the note
// tracker and publishes, per block, a NoteBlock of note-on, note-off and
// pitch-bend events at their sample positions. The audio passes through,
// faded in or out by the "thru" switch. Settings are taken up at block starts;
// a change that alters how a note is sent ends the sounding note and restarts
// it under the new settings.
class GuitarToMidiEffect : public EffectProcessor {
public:
    GuitarToMidiEffect();
    ~GuitarToMidiEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;
    bool SupportsMonoProcessing() const override { return true; }
    bool CanWiden() const override { return false; }
    void ProcessMono(float* input, float* output, int numSamples) QM_NONBLOCKING override;
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    const NoteBlock* GetNoteOutput() const override { return &notes_; }
    std::string GetType() const override { return "guitar_to_midi"; }
    std::string GetCategory() const override { return "synth"; }

private:
    static constexpr int kParamCount = 8;
    // Indices of params_ (listed in the source).
    enum Row : int;

    void BeginBlock();
    void Track(const float* mono, int count, int blockOffset);
    void StartNote(double note, float velocity, int offset);
    void MoveTo(double note, int offset, bool jump);
    void LegatoTo(int note, double fractionalNote, int offset);
    void Push(NoteEvent::Type type, int note, int velocity, int value, int offset);
    void NoteOffCurrent(int offset);
    int FreePlaces() const { return NoteBlock::kMaxEvents - notes_.count; }
    void Snapshot();
    float ThruTarget() const;
    double LowestFrequencyParam() const;
    bool BendModeParam() const;
    double BendRangeParam() const;
    int ChannelParam() const;
    int TransposeParam() const;

    std::array<double, kParamCount> params_{};
    NoteTracker tracker_;
    NoteBlock notes_;
    std::vector<float> scratch_;
    bool prepared_ = false;
    double appliedThresholdDb_ = -50.0;
    bool bendMode_ = true;
    double bendRange_ = 2.0;
    int channel_ = 0;
    int transpose_ = 0;
    int currentNote_ = -1;
    int currentVelocity_ = 0;
    int currentBend_ = 0;
    float thruGain_ = 1.0f;
    float thruStep_ = 1.0f;
};

}  // namespace raredazo
