#pragma once

#include "engine/graph/SignalGraph.h"
#include "engine/mixer/GlobalSignalChainConfig.h"

namespace raredazo {

class SignalGraphExecutor;

// Applies one change of the global chain controls: to the configuration in
// force and, in the same call, to the running executor, so it is heard at once
// without a rebuild. Created per change by the mixer; owns nothing. Callers hold
// the engine mutex.
class GlobalChainEditor {
public:
    GlobalSignalChainConfig* config = nullptr;
    SignalGraphExecutor* preExecutor = nullptr;
    SignalGraphExecutor* postExecutor = nullptr;

    GraphNode* FindPreNode(const char* id, const char* type);
    GraphNode* FindPostNode(const char* id, const char* type);

    void SetGateEnabled(bool on);
    void SetGateParam(const char* key, double value);
    void SetGateThreshold(double v) { SetGateParam("threshold", v); }
    void SetGateAttack(double v) { SetGateParam("attack", v); }
    void SetGateHold(double v) { SetGateParam("hold", v); }
    void SetGateRelease(double v) { SetGateParam("release", v); }
    void SetGateHysteresis(double v) { SetGateParam("hysteresis", v); }
    void SetGateRange(double v) { SetGateParam("range", v); }
    void SetGateStereoLink(bool on) { SetGateParam("stereoLink", on ? 1.0 : 0.0); }

    void SetTransposeEnabled(bool on);
    void SetTranspose(int semitones);

    void SetEQEnabled(bool on);
    void SetEQBandGain(int band, double v);
    void SetEQBandFrequency(int band, double v);
    void SetEQBandQ(int band, double v);

    void SetDoublerEnabled(bool on);
    void SetDoublerDelay(double v);
    void SetDoublerMix(double v);
    void SetDoublerDetune(double v);

    void SetInputGain(double db);
    // Stores the gain and returns it as a linear factor; applying it is the caller's business.
    double SetOutputGain(double db);

    // The running transposer is never bypassed: off means 0 semitones.
    void PushLiveTranspose(const GraphNode& node);

    // Makes sure both chains hold their effect nodes and canonicalises parameter keys.
    static void NormalizeConfig(GlobalSignalChainConfig& config);
    static double LiveTransposeSemitones(const GraphNode& node);
    // The form of the pre-chain the executor runs.
    static SignalGraph LivePreChain(const SignalGraph& graph);

private:
    void SetPostParam(GraphNode* node, const char* key, double value);
};

}  // namespace raredazo
