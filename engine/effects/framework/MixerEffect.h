#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo {

// Closes parallel branches: up to four input ports, each with its own level,
// constant-power pan, mute and delay, summed and scaled by a master level.
// The graph executor feeds every connection into a port through AccumulatePort
// and then runs Process on the summed input.
class MixerEffect : public EffectProcessor {
public:
    static constexpr int kPortCount = 4;
    static constexpr double kMinLevelDb = -60.0;
    static constexpr double kMaxLevelDb = 12.0;
    static constexpr double kMaxDelayMs = 60.0;
    // The one catalogue row: the master level, which takes NaN as its maximum
    // like every level of the mixer.
    static constexpr EffectParamSpec kMasterLevelRow = {"masterLevel",
                                                        "Master",
                                                        0.0,
                                                        kMinLevelDb,
                                                        kMaxLevelDb,
                                                        "dB",
                                                        "",
                                                        false,
                                                        0.0,
                                                        kNoLabels,
                                                        ParamTaper::None,
                                                        ParamSnap::Step,
                                                        NonFiniteRule::NaNToMax};
    static constexpr float kMutedPortGain = 1e-5f;

    MixerEffect();

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool KeepsChannelsSeparate() const override { return true; }

    // "masterLevel", and "level_N", "pan_N", "delay_N", "mute_N" for ports 0..3.
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;

    std::string GetType() const override { return "mixer"; }
    std::string GetCategory() const override { return "utility"; }

    // Per block, the executor calls AccumulatePort for every connection that
    // enters the mixer, then FlushPorts once, then Process on the accumulators.
    //
    // AccumulatePort mixes one connection into the input accumulators through
    // the port's level, pan and delay; any buffer may be null. A port without
    // delay adds at once. Connections into a delayed port are summed first and
    // the sum passes the port's delay ring once, in FlushPorts, so several
    // connections into one port never advance the ring more than once a block.
    void AccumulatePort(int port, const float* sourceLeft, const float* sourceRight, float connectionGain,
                        float* accumLeft, float* accumRight, int numSamples);
    void FlushPorts(float* accumLeft, float* accumRight, int numSamples);

    // Read-outs of the derived per-port values.
    float PortGain(int port) const { return ports_[port].portGain; }
    float PanLeft(int port) const { return ports_[port].panLeft; }
    float PanRight(int port) const { return ports_[port].panRight; }
    std::uint64_t DelaySamples(int port) const { return ports_[port].delaySamples; }
    float MasterGain() const { return masterGain_; }
    std::size_t RingLength() const { return ringLength_; }

private:
    struct Port {
        double levelDb = 0.0;
        double pan = 0.0;
        double delayMs = 0.0;
        bool muted = false;
        float portGain = 1.0f;
        float panLeft = 1.0f;
        float panRight = 1.0f;
        std::uint64_t delaySamples = 0;
        std::vector<float> delayLeft;
        std::vector<float> delayRight;
        std::uint64_t writePos = 0;
        // Sum of this block's connections (scaled by their connection gains),
        // written into the ring by FlushPorts.
        std::vector<float> pendingLeft;
        std::vector<float> pendingRight;
        int pendingSamples = 0;
        bool pendingDirect = false;  // this block's connections were added without delay
    };

    void RecomputePort(int port);
    std::uint64_t ClampedDelay(const Port& p) const;
    void PassThroughRing(Port& p, const float* left, const float* right, float gainL, float gainR, float* accumLeft,
                         float* accumRight, int numSamples);

    double masterLevelDb_ = 0.0;
    float masterGain_ = 1.0f;
    std::array<Port, kPortCount> ports_{};
    std::size_t ringLength_ = 0;
};

}  // namespace raredazo
