#pragma once

// Every registration function of the built-in effect types, in the order in
// which RegisterAllEffects calls them. Each takes no arguments, builds the
// type's EffectTypeInfo and registers it with EffectRegistry::Instance().
//
// The splitter and mixer types are registered inline by RegisterAllEffects
// and have no function of their own.

namespace raredazo {

// Utility types (framework, WebAssembly host).
void RegisterGainEffect();           // gain
void RegisterInputAnalyzerEffect();  // input_analyzer
void RegisterWasmEffect();           // wasm_host

// Dynamics.
void RegisterNoiseGateEffect();    // dynamics_gate
void RegisterCompressorEffects();  // compressor_vca, then compressor_opto
void RegisterLimiterEffect();      // limiter_brickwall

// Drive pedals.
void RegisterOverdriveEffect();   // overdrive
void RegisterDistortionEffect();  // distortion
void RegisterFuzzEffect();        // fuzz

// Equalisers.
void RegisterParametricEQEffect();  // eq_parametric
void RegisterGraphicEQEffect();     // eq_graphic

// Amplifiers and neural models.
void RegisterBuiltinAmpEffect();        // amp_builtin
void RegisterOptimizedNAMAmpEffect();   // amp_nam_optimized
void RegisterOptimizedNAMFXEffect();    // fx_nam
void RegisterMultiModelNAMAmpEffect();  // amp_nam_blend

// Cabinets.
void RegisterIRCabEffect();      // cab_ir
void RegisterSimpleCabEffect();  // cab_simple

// Delays.
void RegisterDelayEffect();        // delay_digital
void RegisterTapeDelayEffect();    // delay_tape
void RegisterAnalogDelayEffect();  // delay_analog
void RegisterDoublerEffect();      // delay_doubler

// Reverbs.
void RegisterReverbEffect();         // reverb_room, reverb_chamber, reverb_advanced
void RegisterSpringReverbEffect();   // reverb_spring
void RegisterIRReverbEffect();       // reverb_ir
void RegisterAmbientReverbEffect();  // reverb_ambient

// Pitch.
void RegisterPitchShiftEffect();       // pitch_shift
void RegisterTransposeEffect();        // transpose
void RegisterStftTransposeEffect();    // transpose_stft
void RegisterHybridTransposeEffect();  // transpose_hybrid

// Modulation.
void RegisterChorusEffect();     // chorus
void RegisterFlangerEffect();    // flanger
void RegisterPhaserEffect();     // phaser
void RegisterTremoloEffect();    // tremolo
void RegisterRotaryEffect();     // rotary
void RegisterVibeEffect();       // vibe
void RegisterRingModEffect();    // ring_mod
void RegisterWahEffect();        // wah
void RegisterSpatial3DEffect();  // spatial_3d

// Pitch, harmony and synthesis.
void RegisterOctaveEffect();        // octave
void RegisterHarmonizerEffect();    // harmonizer
void RegisterAutoArpEffect();       // arp_auto
void RegisterSynthSawEffect();      // synth_saw
void RegisterGuitarToMidiEffect();  // guitar_to_midi

}  // namespace raredazo
