#pragma once

#include "engine/effects/framework/EffectProcessor.h"

namespace raredazo {

class ResourceResolver;
class SignalGraphExecutor;

// An effect that runs a graph of its own on an inner executor (every composite
// effect type). The executor that holds one hands it the resource library and
// reaches through it into the inner graph: type config defaults, dual-mono
// twins, the node types and the plan's inner executors.
class InnerGraphProcessor : public EffectProcessor {
public:
    virtual void SetResourceLibrary(ResourceResolver* library) = 0;
    virtual SignalGraphExecutor& GetInnerExecutor() = 0;
    virtual const SignalGraphExecutor& GetInnerExecutor() const = 0;
};

}  // namespace raredazo
