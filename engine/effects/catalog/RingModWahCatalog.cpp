/*
 * Turns the constexpr voicing tables of the ring modulator and the wah into factory presets and
 * registers both effects. Each registrar converts its table row by row and adds the parameter
 * rows. A preset here is written out value by value and does not read the parameter list, so
 * presets and parameters can be filled in either order.
 */
#include "engine/effects/catalog/RingModWahCatalog.h"

#include <memory>
#include <string_view>
#include <utility>

#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/modulation/RingModEffect.h"
#include "engine/effects/modulation/WahEffect.h"

namespace raredazo {

namespace {

using catalog::Put;

EffectPresetDefinition MakeWahPreset(const wah::Voicing& v) {
    EffectPresetDefinition preset;
    preset.id = v.id;
    preset.name = v.name;
    preset.factory = true;
    // The id is a plain character pointer; the string_view makes this compare the text and not the
    // addresses.
    preset.isDefault = std::string_view(v.id) == "cry-baby-gcb95";
    // A wah preset changes the voicing, the response and the mix, never how
    // the wah is driven (control, pedal, auto-engage and envelope stay put).
    Put(preset, "heelFreq", v.heelFreq);
    Put(preset, "toeFreq", v.toeFreq);
    Put(preset, "taper", v.taper);
    Put(preset, "q", v.q);
    Put(preset, "toeQScale", v.toeQScale);
    Put(preset, "toeGain", v.toeGain);
    Put(preset, "lowEnd", v.lowEnd);
    Put(preset, "treble", v.treble);
    Put(preset, "saturation", v.saturation);
    Put(preset, "level", v.level);
    Put(preset, "response", v.response);
    // The mix is fixed at fully wet because a wah voicing has no mix field.
    Put(preset, "mix", 1.0);
    return preset;
}

}  // namespace

namespace ring_mod {

// Stores every ring modulator parameter except syncDivision, so a preset carries no division. The
// indices for waveform, mode and LFO shape become doubles, as in the parameter rows.
EffectPresetDefinition MakePreset(const Voicing& v) {
    EffectPresetDefinition preset;
    preset.id = v.id;
    preset.name = v.name;
    preset.factory = true;
    preset.isDefault = std::string_view(v.id) == "classic-ring";
    Put(preset, "frequency", v.frequency);
    Put(preset, "waveform", static_cast<double>(v.waveform));
    Put(preset, "mode", static_cast<double>(v.mode));
    Put(preset, "interval", v.interval);
    Put(preset, "fine", v.fine);
    // The values written as constants here, glide, syncMode and level, equal the defaults in
    // ring_mod::kParams; change both together.
    Put(preset, "glide", 15.0);
    Put(preset, "lfoDepth", v.lfoDepth);
    Put(preset, "lfoRate", v.lfoRate);
    Put(preset, "lfoShape", static_cast<double>(v.lfoShape));
    Put(preset, "syncMode", 0.0);
    Put(preset, "tone", v.tone);
    Put(preset, "spread", v.spread);
    Put(preset, "level", 0.0);
    Put(preset, "mix", v.mix);
    return preset;
}

}  // namespace ring_mod

void RegisterRingModEffect() {
    EffectTypeInfo info = catalog::NewEntry(
        "c13068c1-9c50-4c7c-be9e-eef808990651", {"ring_mod"}, "Ring Modulator", "modulation",
        "Multiplies the signal by a carrier oscillator for metallic, bell-like and robotic tones. Tracking mode "
        "follows the notes you play; an LFO can sweep the carrier; Mix below 1 gives amplitude modulation.");
    // Goes with the syncMode and syncDivision rows of the parameter table; the wah has no such
    // rows and sets this to false.
    info.tempoSync = true;
    info.presets.reserve(ring_mod::kFactoryVoicings.size());
    for (const auto& voicing : ring_mod::kFactoryVoicings) info.presets.push_back(ring_mod::MakePreset(voicing));
    info.parameters = BuildParameterDefs(ring_mod::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<RingModEffect>(); });
}

void RegisterWahEffect() {
    // Older graphs name the wah by its auto-wah name or its former identifier.
    EffectTypeInfo info = catalog::NewEntry(
        "8ae7a185-8075-466f-a83b-72f8dfa50af0", {"wah", "auto_wah", "b06c6d84-01b3-4d0a-ad98-40eecb64438e"}, "Wah",
        "modulation",
        "Wah swept by a pedal or by your playing. Map Pedal Position to an expression pedal or MIDI CC, or set "
        "Control to Auto Wah to let your playing sweep it; factory presets voice classic and boutique wahs.");
    info.tempoSync = false;
    info.presets.reserve(wah::kFactoryVoicings.size());
    for (const auto& voicing : wah::kFactoryVoicings) info.presets.push_back(MakeWahPreset(voicing));
    info.parameters = BuildParameterDefs(wah::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<WahEffect>(); });
}

}  // namespace raredazo
