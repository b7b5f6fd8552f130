// The mixer's global chain operations: adopting, swapping and rebuilding the
// pre-chain and post-chain, their scalar settings and the global controls.
#include <algorithm>
#include <cmath>

#include "engine/mixer/MultiPresetMixer.h"

namespace raredazo {

// Holds the settings of the global pre- and post-chain and keeps the mixer's own copies of them in
// step. A whole configuration arrives either at once through SetGlobalChainConfig or in two steps,
// where PrepareGlobalChainSwap builds the new executors and CommitGlobalChainSwap installs them.
// Both ways end here, with the scalars taken from the adopted configuration, and then in
// EnsureGlobalChainsUpToDate. Single controls go through EditGlobalChain instead. Output gain is
// kept as a linear factor, while the configuration holds decibels.
void MultiPresetMixer::ApplyGlobalChainScalars(const GlobalSignalChainConfig& config) {
    monoMode_ = hostControlledInput_ ? false : config.monoMode;
    dualMono_ = config.dualMono;
    inputChannel_ = std::clamp(config.inputChannel, 0, 2);
    outputLimiterEnabled_.store(config.limiterEnabled, std::memory_order_relaxed);
    outputGain_ = std::pow(10.0, config.outputGain / 20.0);
    globalChain_.preExecutor->SetInputGainDb(config.inputGain);
    ApplyInputLayout();
}

void MultiPresetMixer::SetGlobalChainConfig(const GlobalSignalChainConfig& config) {
    GlobalSignalChainConfig copy = config;
    // Normalizing needs a mutable configuration, so it works on a copy and the caller's stays as
    // it was.
    GlobalChainEditor::NormalizeConfig(copy);
    globalChain_.Adopt(std::move(copy));
    // Reads the adopted configuration rather than the argument, so the scalars match the
    // normalized values the chains are built from.
    ApplyGlobalChainScalars(globalChain_.current);
    EnsureGlobalChainsUpToDate();
}

bool MultiPresetMixer::PrepareGlobalChainSwap(const GlobalSignalChainConfig& config) {
    if (config.dualMono) StageDualMono();
    GlobalSignalChainConfig copy = config;
    GlobalChainEditor::NormalizeConfig(copy);
    const bool built = globalChain_.PrepareSwap(std::move(copy), MakeExecutorSetup());
    // The new chains are built for the mode in force; when the swap switches
    // dual mono on, their twins are made now so the commit only installs them.
    if (built && config.dualMono) {
        // The pending executors are touched only after a successful build.
        globalChain_.pendingPreExecutor->StageDualMonoTwins();
        globalChain_.pendingPostExecutor->StageDualMonoTwins();
    }
    return built;
}

void MultiPresetMixer::CommitGlobalChainSwap() {
    // Readers on other threads may be walking the running executors.
    PresetVoicePool::WriteScope scope(pool_);
    // The chains may have been built before the host prepared the mixer again.
    globalChain_.PreparePendingFor(MakeExecutorSetup());
    // With nothing committed, the scalars and the rest state stay as they are.
    if (!globalChain_.CommitSwap()) return;
    rest_.Wake();
    ApplyGlobalChainScalars(globalChain_.current);
    EnsureGlobalChainsUpToDate();
}

void MultiPresetMixer::EnsureGlobalChainsUpToDate() {
    // CommitGlobalChainSwap calls this with its own WriteScope still open, so the scope must
    // tolerate being entered twice by one thread.
    PresetVoicePool::WriteScope scope(pool_);
    if (!globalChain_.EnsureUpToDate(MakeExecutorSetup())) return;
    // Decibels become a linear factor: 0 dB gives 1.0, -20 dB gives 0.1.
    outputGain_ = std::pow(10.0, globalChain_.current.outputGain / 20.0);
    ApplyInputLayout();
}

void MultiPresetMixer::SetGlobalGateEnabled(bool on) {
    // Like the setters below, this forwards the value unchanged; no range is checked here, so any
    // limit has to come from the editor.
    EditGlobalChain().SetGateEnabled(on);
}
void MultiPresetMixer::SetGlobalGateThreshold(double v) {
    EditGlobalChain().SetGateThreshold(v);
}
void MultiPresetMixer::SetGlobalGateAttack(double v) {
    EditGlobalChain().SetGateAttack(v);
}
void MultiPresetMixer::SetGlobalGateHold(double v) {
    EditGlobalChain().SetGateHold(v);
}
void MultiPresetMixer::SetGlobalGateRelease(double v) {
    EditGlobalChain().SetGateRelease(v);
}
void MultiPresetMixer::SetGlobalGateHysteresis(double v) {
    EditGlobalChain().SetGateHysteresis(v);
}
void MultiPresetMixer::SetGlobalGateRange(double v) {
    EditGlobalChain().SetGateRange(v);
}
void MultiPresetMixer::SetGlobalGateStereoLink(bool on) {
    EditGlobalChain().SetGateStereoLink(on);
}
void MultiPresetMixer::SetGlobalTransposeEnabled(bool on) {
    EditGlobalChain().SetTransposeEnabled(on);
}
void MultiPresetMixer::SetGlobalTranspose(int semitones) {
    EditGlobalChain().SetTranspose(semitones);
}
void MultiPresetMixer::SetGlobalEQEnabled(bool on) {
    EditGlobalChain().SetEQEnabled(on);
}
void MultiPresetMixer::SetGlobalEQBandGain(int band, double v) {
    EditGlobalChain().SetEQBandGain(band, v);
}
void MultiPresetMixer::SetGlobalEQBandFrequency(int band, double v) {
    EditGlobalChain().SetEQBandFrequency(band, v);
}
void MultiPresetMixer::SetGlobalEQBandQ(int band, double v) {
    EditGlobalChain().SetEQBandQ(band, v);
}
void MultiPresetMixer::SetGlobalDoublerEnabled(bool on) {
    EditGlobalChain().SetDoublerEnabled(on);
}
void MultiPresetMixer::SetGlobalDoublerDelay(double v) {
    EditGlobalChain().SetDoublerDelay(v);
}
void MultiPresetMixer::SetGlobalDoublerMix(double v) {
    EditGlobalChain().SetDoublerMix(v);
}
void MultiPresetMixer::SetGlobalDoublerDetune(double v) {
    EditGlobalChain().SetDoublerDetune(v);
}
void MultiPresetMixer::SetGlobalInputGain(double db) {
    EditGlobalChain().SetInputGain(db);
}

double MultiPresetMixer::SetGlobalOutputGain(double db) {
    // The editor's return value goes straight into outputGain_, which is a linear factor
    // everywhere else, so it must be linear and not the decibels passed in. The caller gets the
    // same factor back.
    outputGain_ = EditGlobalChain().SetOutputGain(db);
    return outputGain_;
}

}  // namespace raredazo
