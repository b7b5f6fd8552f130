#pragma once

#include "engine/graph/SignalGraph.h"

namespace raredazo {

// Rewrites the parameters of a node saved with an older parameter set (drive
// pedals, the built-in amplifier, the wah effects). Until those older sets are
// migrated here, every node is left as it is.
void MigrateLegacyNodeParams(GraphNode& node);

// Moves values stored under legacy key aliases of the node's registered type to
// the canonical keys; the canonical value wins, then the first alias found.
// A node of an unregistered type is left unchanged.
void CanonicalizeNodeParams(GraphNode& node);

} // namespace raredazo
