#include "engine/nam/NAMFactoryForce.h"

#include "engine/nam/container.h"
#include "engine/nam/convnet.h"
#include "engine/nam/dsp.h"
#include "engine/nam/get_dsp.h"
#include "engine/nam/lstm.h"
#include "engine/nam/model.h"

namespace nam::factory {

namespace {

using CreateConfig = std::unique_ptr<ModelConfig> (*)(const nlohmann::json&, double);

// Referencing each architecture's reader keeps its unit, and with it the
// static object that registers it, in every program that reads model files.
CreateConfig volatile wavenet_create_config = &wavenet::create_config;
CreateConfig volatile lstm_create_config = &lstm::create_config;
CreateConfig volatile linear_create_config = &linear::create_config;
CreateConfig volatile convnet_create_config = &convnet::create_config;
CreateConfig volatile container_create_config = &container::create_config;

}  // namespace

void ForceFactoryRegistration() {
    (void)wavenet_create_config;
    (void)lstm_create_config;
    (void)linear_create_config;
    (void)convnet_create_config;
    (void)container_create_config;
}

}  // namespace nam::factory
