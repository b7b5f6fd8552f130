#pragma once

#include <string>
#include <vector>

#include "engine/foundation/Base64.h"
#include "tests/controller/ControllerFixture.h"
#include "tests/controller/PresetTestSupport.h"
#include "tests/support/ZipFixtures.h"

namespace raredazo::test {

// A controller with helpers for the archive requests of the page.
class ArchiveRequests : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
        host.ClearSent();
    }

    static std::string Base64(const std::vector<std::uint8_t>& bytes) { return util::EncodeBase64(bytes); }

    // A preset whose first gain node loads the model "amp".
    static Preset PresetWithModel(const std::string& id, const std::string& name, const std::string& model = "amp") {
        Preset preset = GainChainPreset(id, name);
        ResourceRef ref;
        ref.resourceType = "nam";
        ref.resourceId = model;
        preset.graph.nodes[0].resources.push_back(ref);
        preset.scenes[0].graph = preset.graph;
        return preset;
    }

    std::vector<std::string> StoredPresetIds() { return controller->Store().ListIds("preset"); }
};

}  // namespace raredazo::test
