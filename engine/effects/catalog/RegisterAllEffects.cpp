/*
 * Builds the full effect list by running one registration function per effect or effect family,
 * after the NAM factory setup. The splitter and mixer are registered by local functions, since
 * their types come from the framework's executor ids. Both follow one path: NewEntry makes the
 * descriptor, any parameters are added to it, and Register receives it together with a lambda that
 * creates a new processor on each call.
 */
#include "engine/effects/catalog/RegisterAllEffects.h"

#include <memory>
#include <utility>

#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/framework/ExecutorIds.h"
#include "engine/effects/framework/MixerEffect.h"
#include "engine/effects/framework/PassthroughProcessor.h"
#include "engine/nam/NAMFactoryForce.h"

namespace raredazo {

namespace {

// The id is the executor_ids constant, not a literal, so the catalogue entry follows the constant
// if it changes. No parameters are added here.
void RegisterSplitter() {
    EffectTypeInfo info = catalog::NewEntry(executor_ids::kSplitterType, {"splitter"}, "Splitter", "utility",
                                            "Split signal into parallel branches");
    // The executor hands a splitter's input to every outgoing connection; the
    // processor itself only passes the signal on (and reports "passthrough").
    catalog::Register(std::move(info), [] { return std::make_unique<PassthroughProcessor>(); });
}

void RegisterMixer() {
    EffectTypeInfo info = catalog::NewEntry(executor_ids::kMixerType, {"mixer"}, "Mixer", "utility",
                                            "Mix parallel branches with per-input level, pan, and delay");
    // Per-port level, pan, mute and delay are processor parameters, not catalogue entries.
    info.parameters.push_back(ToParameterDef(MixerEffect::kMasterLevelRow));
    // The move gives up the descriptor, so it has to be complete before this line.
    catalog::Register(std::move(info), [] { return std::make_unique<MixerEffect>(); });
}

}  // namespace

void RegisterAllEffects() {
    // This runs ahead of the registrations so that its work is done before the NAM amp and FX
    // entries are added.
    nam::factory::ForceFactoryRegistration();

    RegisterGainEffect();
    RegisterInputAnalyzerEffect();
    RegisterWasmEffect();
    RegisterSplitter();
    RegisterMixer();
    RegisterNoiseGateEffect();
    RegisterCompressorEffects();  // VCA, then opto
    RegisterLimiterEffect();
    RegisterOverdriveEffect();
    RegisterDistortionEffect();
    RegisterFuzzEffect();
    RegisterParametricEQEffect();
    RegisterGraphicEQEffect();
    RegisterBuiltinAmpEffect();
    RegisterOptimizedNAMAmpEffect();
    RegisterOptimizedNAMFXEffect();
    RegisterMultiModelNAMAmpEffect();
    RegisterIRCabEffect();
    RegisterSimpleCabEffect();
    RegisterDelayEffect();
    RegisterTapeDelayEffect();
    RegisterAnalogDelayEffect();
    RegisterDoublerEffect();
    // One call can add several entries, so the number of calls here is not the number of effect
    // types.
    RegisterReverbEffect();  // room, chamber, advanced
    RegisterSpringReverbEffect();
    RegisterIRReverbEffect();
    RegisterAmbientReverbEffect();
    RegisterPitchShiftEffect();
    RegisterTransposeEffect();
    RegisterStftTransposeEffect();
    RegisterHybridTransposeEffect();
    RegisterChorusEffect();
    RegisterFlangerEffect();
    RegisterPhaserEffect();
    RegisterTremoloEffect();
    RegisterRotaryEffect();
    RegisterVibeEffect();
    RegisterRingModEffect();
    RegisterWahEffect();
    RegisterSpatial3DEffect();
    RegisterOctaveEffect();
    RegisterHarmonizerEffect();
    RegisterAutoArpEffect();
    RegisterSynthSawEffect();
    RegisterGuitarToMidiEffect();
}

}  // namespace raredazo
