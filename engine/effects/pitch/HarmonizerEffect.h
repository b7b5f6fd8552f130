#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/FractionalDelayLine.h"
#include "engine/effects/pitch/ScaleNoteFollower.h"
#include "engine/effects/pitch/SpliceTransposer.h"
#include "engine/effects/time/DelayLineHelpers.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// "harmonizer": up to four pitch-shifted voices added to the dry guitar. Each
// voice is a splice transposer followed by a short delay, level, pan, detune,
// glide and humanize. In Scale mode the note follower tells the played note
// and each voice lands a number of scale steps above or below it; in Fixed
// mode every voice shifts by fixed semitones. The voice sum passes a high-cut
// low-pass. Parameters are stored by SetParam and taken up at block starts.
class HarmonizerEffect : public EffectProcessor {
public:
    static constexpr int kVoices = 4;

    HarmonizerEffect();
    ~HarmonizerEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    std::int32_t GetLatencySamples() const override { return 0; }
    std::string GetType() const override { return "harmonizer"; }
    std::string GetCategory() const override { return "pitch"; }

    // The shift in semitones of a voice for a played note in Scale mode.
    static int ScaleShift(int note, int key, int scale, int interval);

    // For inspection.
    float VoiceEnvelope(int voice) const { return voices_[static_cast<std::size_t>(voice)].envelope; }
    bool VoiceSounding(int voice) const { return voices_[static_cast<std::size_t>(voice)].sounding; }
    std::size_t DelayLineLength() const { return voices_[0].left.Length(); }

private:
    static constexpr int kParamCount = 38;
    // Indices of params_ and, per voice, of its fields (listed in the source).
    enum Row : int;
    enum VoiceField : int;

    struct Voice {
        SpliceTransposer transposer;
        delay_line::FractionalDelayLine left, right;
        delay_line::GlideRamp shift, delay, humanizeDelay, humanizePitch;
        std::uint32_t random = 2654435769u;
        int humanizeCountdown = 0;
        bool on = false;
        bool sounding = false;
        bool restartRequested = false;
        double restartDelay = 0.0;
        float envelope = 0.0f;
        float riseStep = 0.0f;
        double reportedShift = 0.0;
        double detune = 0.0;
        float level = 1.0f, levelTarget = 1.0f;
        float panLeft = 1.0f, panRight = 1.0f;
        float width = 1.0f;
        float panLeftTarget = 1.0f, panRightTarget = 1.0f, widthTarget = 1.0f;
    };

    double Param(int row) const { return params_[static_cast<std::size_t>(row)]; }
    double VoiceParam(int voice, int field) const;
    void TakeUpParams(int numSamples);
    void UpdateShift(Voice& voice, int index, bool immediate);
    void FollowNote(float sample);
    void RestartVoices(int samplesSinceAttack);
    void ProcessChunk(const float* inL, const float* inR, float* outL, float* outR, int n);
    void VoiceStep(Voice& v, float l, float r, float& hL, float& hR);

    std::array<double, kParamCount> params_{};
    std::array<Voice, kVoices> voices_;
    ScaleNoteFollower follower_;
    bool prepared_ = false;
    bool smoothingStarted_ = false;
    bool scaleMode_ = true;
    bool cleanTracking_ = true;
    int key_ = 0;
    int scale_ = 0;
    int lastLowestIndex_ = -1;
    double humanize_ = 0.0;
    int note_ = -1;
    bool mutedForOnset_ = false;
    float fadeStep_ = 1.0f / 240.0f;
    float fastFadeStep_ = 1.0f / 96.0f;
    float restartRiseStep_ = 1.0f / 48.0f;
    float smoothing_ = 0.001f;
    double restartLead_ = 144.0;
    int humanizePeriod_ = 16800;
    float dryGain_ = 1.0f, dryTarget_ = 1.0f;
    float harmonyGain_ = 1.0f, harmonyTarget_ = 1.0f;
    // The harmony's high cut: its design glides over each block, one state per channel.
    biquad::CoeffGlide highCut_;
    biquad::State highCutLeft_, highCutRight_;
};

}  // namespace raredazo
