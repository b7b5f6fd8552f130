#include "engine/effects/catalog/NeuralAmpCatalog.h"

#include <memory>
#include <utility>

#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/neural/MultiModelNAMAmpEffect.h"
#include "engine/effects/neural/NeuralAmpParams.h"
#include "engine/effects/neural/OptimizedNAMAmpEffect.h"
#include "engine/nam/NAMFactoryForce.h"

namespace raredazo {

void RegisterOptimizedNAMAmpEffect() {
    // Model files may be read as soon as the type exists.
    nam::factory::ForceFactoryRegistration();

    EffectTypeInfo info = catalog::NewEntry(neural_ids::kAmp, {"amp_nam_optimized", "amp_nam", neural_ids::kAmpOldId},
                                            "Neural Amp (NAM)", "amp", "Neural amplifier model (NAM)");
    info.requiresResource = true;
    info.resourceType = "nam";
    info.resourceFilterHint = {"amp", "full-rig"};
    info.parameters = BuildParameterDefs(nam_amp::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<OptimizedNAMAmpEffect>(); });
}

void RegisterOptimizedNAMFXEffect() {
    // Filed under "amp" like the amplifier model, not under a pedal category.
    EffectTypeInfo info =
        catalog::NewEntry(neural_ids::kFx, {"fx_nam"}, "Neural FX (NAM)", "amp", "Neural effect model (NAM)");
    info.requiresResource = true;
    info.resourceType = "nam";
    info.resourceFilterHint = {"pedal"};
    info.parameters = BuildParameterDefs(nam_fx::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<OptimizedNAMFXEffect>(); });
}

void RegisterMultiModelNAMAmpEffect() {
    // A blend node receives its models from a blend definition, so no filter hint.
    EffectTypeInfo info = catalog::NewEntry(neural_ids::kBlend, {"amp_nam_blend"}, "NAM Blend", "amp",
                                            "Blend between multiple NAM models");
    info.requiresResource = true;
    info.resourceType = "nam";
    info.parameters = BuildParameterDefs(nam_blend::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<MultiModelNAMAmpEffect>(); });
}

}  // namespace raredazo
