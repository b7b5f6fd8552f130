// libFuzzer harness of the neural model loader. An input is a model file's
// text: it is parsed, loaded through the architecture registry and, when it
// loads, reset, run and cloned. Every input must either load or be refused
// with an exception; a crash or a sanitizer report is a finding.
//
// Seed inputs: any .nam texts, e.g. written by the tests' model generators.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/nam/get_dsp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nlohmann::json document =
        nlohmann::json::parse(std::string(reinterpret_cast<const char*>(data), size), nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }
    try {
        auto model = nam::get_dsp(document);
        std::vector<std::vector<double>> in(static_cast<std::size_t>(model->NumInputChannels()),
                                            std::vector<double>(48, 0.25));
        std::vector<std::vector<double>> out(static_cast<std::size_t>(model->NumOutputChannels()),
                                             std::vector<double>(48));
        std::vector<double*> inPointers;
        std::vector<double*> outPointers;
        for (auto& channel : in) {
            inPointers.push_back(channel.data());
        }
        for (auto& channel : out) {
            outPointers.push_back(channel.data());
        }
        model->SetTimeScale(2);
        model->Reset(96000.0, 32);
        model->process(inPointers.data(), outPointers.data(), 48);
        if (auto clone = model->CloneForPhase()) {
            clone->Reset(48000.0, 16);
            clone->process(inPointers.data(), outPointers.data(), 16);
        }
    } catch (const std::exception&) {
        // Refused.
    }
    return 0;
}
