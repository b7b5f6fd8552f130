#include "engine/nam/NAMFactoryForce.h"

namespace nam::factory {

void ForceFactoryRegistration() {
    // No architecture reader is built into the program yet, so there is
    // nothing to keep linked in.
}

}  // namespace nam::factory
