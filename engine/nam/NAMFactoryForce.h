#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "engine/nam/dsp.h"

namespace nam::factory {

// Makes sure the configuration readers of every model architecture are in
// place before the first model file is read. Registers no effect type; safe to
// call any number of times.
void ForceFactoryRegistration();

// A configuration that builds its model through a stored factory function.
// No architecture produces one; an empty factory fails with std::bad_function_call.
class FactoryConfig : public ModelConfig {
public:
    using Factory = std::function<std::unique_ptr<DSP>(const nlohmann::json&, std::vector<float>&, double)>;

    FactoryConfig(Factory factory_, nlohmann::json config_, double sampleRate_)
        : factory(std::move(factory_)), config(std::move(config_)), sampleRate(sampleRate_) {}

    std::unique_ptr<DSP> create(std::vector<float> weights, double) override {
        return factory(config, weights, sampleRate);
    }

    Factory factory;
    nlohmann::json config;
    double sampleRate;
};

}  // namespace nam::factory
