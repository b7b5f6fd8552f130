#pragma once

namespace nam::factory {

// Makes sure the configuration readers of every model architecture are in
// place before the first model file is read. Registers no effect type; safe to
// call any number of times.
void ForceFactoryRegistration();

}  // namespace nam::factory
