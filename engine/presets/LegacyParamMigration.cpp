#include "engine/presets/LegacyParamMigration.h"

namespace raredazo {

void MigrateLegacyNodeParams(GraphNode&)
{
}

void CanonicalizeNodeParams(GraphNode&)
{
}

} // namespace raredazo
