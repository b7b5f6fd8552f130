#pragma once

// The "Custom Effect" node: runs a user-supplied WebAssembly module (the guest)
// once per stereo frame and mixes what it returns with the dry signal.
//
// Guest interface. Imports, all under "host": read_param (i32 slot → f32),
// read_resource_size (i32 slot → i32), read_resource_byte (i32 slot, i32
// offset → i32). Exports: audiofx_prepare (f32 rate, i32 block, i32 slots → i32
// status), audiofx_reset, audiofx_process (f32, f32 → f32, f32), optionally
// audiofx_get_latency_samples and the descriptor pair audiofx_descriptor_ptr /
// audiofx_descriptor_len over the exported "memory"; each also under its
// older "raredazo_" name.
//
// The three imports are served by a small guest-interface module instantiated
// in the same store: its functions read the slot values, the tempo and the
// resource bytes from its own memory, which the node fills. Calls between
// instances stay inside the interpreter, so a guest that reads a parameter
// every frame allocates nothing (the interpreter's native host functions
// allocate their argument vectors on every call).
//
// Compiling and instantiating (Prepare, LoadResources, InspectModuleFile) run
// off the audio thread; Process calls the guest under an instruction budget and
// turns the node inactive (input × output gain) at the first failing call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/wasm/WasmModuleDescriptor.h"

namespace raredazo {

namespace wasm {
class WasmEngine;
class WasmModule;
class WasmLinker;
class WasmStore;
class WasmInstance;
class WasmExtern;
}  // namespace wasm

inline constexpr const char* kWasmEffectTypeId = "b96693c3-b1f4-44f8-99b4-016620f89d95";

class WasmEffect final : public EffectProcessor {
public:
    static constexpr std::size_t kGuestSlots = 8;

    WasmEffect();
    ~WasmEffect() override;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& key, const std::string& value) override;
    double GetParam(const std::string& key) const override;
    std::string GetConfig(const std::string& key) const override;

    bool LoadResources(const std::vector<ResourceRef>& refs, const std::vector<std::filesystem::path>& files) override;
    bool RequiresResource() const override { return true; }
    bool HasResource() const override { return !moduleBytes.empty(); }
    std::filesystem::path GetResourcePath() const override { return modulePath; }
    std::int32_t GetLatencySamples() const override { return latencySamples; }

    std::string GetType() const override { return "wasm_host"; }
    std::string GetCategory() const override { return "utility"; }

    // The guest's self-description (the empty descriptor without one).
    const WasmModuleDescriptor& Descriptor() const { return descriptor; }

    // Reads, builds and installs the guest's descriptor; false with lastError.
    bool LoadGuestDescriptor();
    // Installs the empty descriptor and the no-descriptor slot defaults.
    void ResetGuestDescriptor();
    // Installs a built descriptor: slot map and defaults, then the stored values.
    void ApplyGuestDescriptor(const WasmModuleDescriptor& d);

    // Describes a module file without a node in a graph. Off the audio thread.
    static std::optional<WasmModuleDescriptor> InspectModuleFile(const std::filesystem::path& path,
                                                                 std::string* error = nullptr);
    // The node configuration form "wasmGuestDescriptor": a compact JSON array of
    // {"key","value"} objects. Bytes that are not UTF-8 are written as U+FFFD.
    static std::string SerializeDescriptorConfig(const std::vector<WasmMetadataEntry>& entries);
    static std::optional<WasmModuleDescriptor> ParseDescriptorConfig(const std::string& text,
                                                                     std::string* error = nullptr);

private:
    struct Runtime;

    bool BuildRuntimeOnly();
    void TeardownRuntime();
    bool RebuildRuntime();
    bool InvokePrepare();
    std::int32_t QueryLatencySamples();
    bool BindExport(const char* name, const char* legacyName, bool required, wasm::WasmExtern& out, bool& found);
    bool BuildGuestInterface();
    void PublishGuestSlots() QM_NONBLOCKING;
    void ResetGuestMacrosToDefaults();
    void ApplyPendingGuestParamValues();
    void SetError(std::string text) { lastError = std::move(text); }

    std::array<double, kGuestSlots> guestSlotValues{};
    std::array<double, kGuestSlots> guestSlotDefaults{};
    double mix = 1.0;
    double inputGainDb = 0.0;
    double outputGainDb = 0.0;
    double bpm = 120.0;
    std::unordered_map<std::string, std::size_t> guestParamSlots;
    std::unordered_map<std::string, double> storedParamValues;
    WasmModuleDescriptor descriptor;
    std::vector<std::uint8_t> moduleBytes;
    std::vector<std::vector<std::uint8_t>> resourceBytes;
    std::filesystem::path modulePath;
    std::unique_ptr<wasm::WasmEngine> engine;
    std::unique_ptr<Runtime> runtime;
    bool instanceReady = false;
    bool hasPrepare = false;
    bool hasReset = false;
    bool hasProcess = false;
    bool hasLatency = false;
    std::int32_t latencySamples = 0;
    bool runtimeActive = false;
    std::string lastError;
};

}  // namespace raredazo
