// libFuzzer harness of the neural model loader. An input is a model file's
// text: it is parsed, loaded through the architecture registry and, when it
// loads, reset, run and cloned. Every input must either load or be refused
// with an exception; a crash or a sanitizer report is a finding.
//
// A loaded model is driven as the neural nodes drive it: one channel in and
// one out, after the channel check the nodes' loading makes, so that a model
// the nodes would accept and then overrun is a finding here too.
//
// Seed inputs: any .nam texts, e.g. written by the tests' model generators.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/effects/neural/NamModel.h"
#include "engine/nam/get_dsp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nlohmann::json document =
        nlohmann::json::parse(std::string(reinterpret_cast<const char*>(data), size), nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }
    try {
        auto model = nam::get_dsp(document);
        raredazo::CheckNamModelChannels(*model);
        std::vector<double> in(48, 0.25);
        std::vector<double> out(48);
        double* inPointers[1] = {in.data()};
        double* outPointers[1] = {out.data()};
        model->SetTimeScale(2);
        model->Reset(96000.0, 32);
        model->process(inPointers, outPointers, 48);
        if (auto clone = model->CloneForPhase()) {
            clone->Reset(48000.0, 16);
            clone->process(inPointers, outPointers, 16);
        }
    } catch (const std::exception&) {
        // Refused.
    }
    return 0;
}
