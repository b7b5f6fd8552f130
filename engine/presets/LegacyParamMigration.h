#pragma once

#include <map>
#include <string>

#include "engine/graph/SignalGraph.h"

namespace raredazo {

namespace amp_legacy {

// The control set of the earlier built-in amplifier, read from a node's
// parameters with its defaults and bounds.
struct Settings {
    double voice = 0.0;
    double gain = 0.45;
    int stageCount = 2;
    double stageGain = 0.0;
    double powerDrive = 0.0;
    double sag = 0.0;
    double bass = 0.5;
    double middle = 0.5;
    double treble = 0.5;
    double contour = 0.2;
};

Settings ReadSettings(const std::map<std::string, double>& params);

// Level change in dB of the earlier tone stack against its neutral setting
// (bass, middle, treble 0.5, contour 0.2), averaged in power over 24
// log-spaced frequencies from about 108 Hz to 3.7 kHz.
double ToneStackDb(const Settings& settings);

// An amplifier without "character" gets "character" 0.5 and the "output" that
// keeps its earlier level; other types and current amplifiers are untouched.
void MigrateParams(const std::string& type, std::map<std::string, double>& params);

}  // namespace amp_legacy

namespace wah_legacy {

// A wah described by "minFreq", "maxFreq" and "resonance" becomes the current
// wah's parameter set; "auto_wah" is migrated even without those keys.
void MigrateParams(const std::string& type, std::map<std::string, double>& params);

}  // namespace wah_legacy

// Rewrites the parameters of a node saved with an older parameter set: drive
// pedals without "model", the built-in amplifier without "character", wahs
// without "control". The type is compared as stored (alias or identifier).
void MigrateLegacyNodeParams(GraphNode& node);

// Moves values stored under legacy key aliases of the node's registered type to
// the canonical keys; the canonical value wins, then the first alias listed.
// A node of an unregistered type is left unchanged.
void CanonicalizeNodeParams(GraphNode& node);

// For a registered type: canonical keys first, then every parameter the node
// lacks at its default. Present values and unknown keys stay.
void ApplyDefaultParamsFromRegistry(GraphNode& node);

}  // namespace raredazo
