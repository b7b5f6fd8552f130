#pragma once

#include <string>
#include <vector>

// A fixed-response effect type registered only inside the tests: each output
// is the running sum of its input (a step answer to an impulse) times the
// parameter "gain", the right one also times "right" (both default 1, so the
// outputs are equal). It
// describes its response (0 dB) and records the parameter keys it is given.
namespace raredazo::test {

inline const std::string kFixedStepType = "qm-test-fixed-step";

void RegisterAnalysisTestEffects();
// The keys SetParam received since the last call, in order.
std::vector<std::string> TakeFixedStepParamKeys();
// Whether every Process call since the last call of this (and at least one)
// ran with flush-to-zero and denormals-are-zero set.
bool TakeFixedStepRanFlushed();

}  // namespace raredazo::test
