/*
 * Hosts a WebAssembly guest as an audio effect. Loading stores the module and resource bytes,
 * proves them with a trial build and reads the guest's descriptor; a rebuild then compiles again,
 * applies the descriptor, calls the guest's prepare and sets `runtimeActive`, which gates the
 * guest calls in Process and Reset. Parameters pass from SetParam into `guestSlotValues` and from
 * there, through PublishGuestSlots, into the interface memory that the guest's imports read.
 * Failures leave their text in `lastError`, and a failed call to process or reset clears
 * `runtimeActive`, after which audio passes without the guest.
 */
#include "engine/wasm/WasmEffect.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <numbers>
#include <utility>

#include "engine/effects/framework/EffectMath.h"
#include "engine/foundation/FileIO.h"
#include "engine/graph/SignalGraph.h"
#include "engine/wasm/WasmDescriptorText.h"
#include "engine/wasm/WasmRuntime.h"
#include "engine/wasm/WatAssembler.h"

namespace raredazo {

namespace {

// The guest interface: the three "host" imports, served from this module's own
// memory, which the node fills. Layout: f32 slot values 0..7 and the tempo at
// 0..35, the resource slot count at 36, then (offset, size) per slot from 40,
// then the resource bytes.
constexpr std::uint32_t kTempoSlot = 8;
// Nine four-byte floats, slots 0 to 8, end at 9 × 4 = 36. The WAT text below repeats 36, 40, 44
// and the bound 9 as literals, so a change of layout has to be made in both places.
constexpr std::uint32_t kSlotCountOffset = 36;
constexpr std::uint32_t kSlotTableOffset = 40;
constexpr std::uint64_t kPageBytes = 65536;
// 65536 pages of 64 KiB make 4 GiB, the reach of a 32-bit address and the same maximum that the
// WAT memory declares.
constexpr std::uint64_t kMaxInterfacePages = 65536;

// Each function checks its slot with an unsigned compare, so a negative index counts as a huge one
// and yields 0. Table entries are eight bytes wide: for slot 1 the offset is read at 40 + 8 = 48
// and the size at 44 + 8 = 52. The byte reader also checks its offset against the stored size,
// which keeps a guest from reading into the next resource.
constexpr const char* kGuestInterfaceWat = R"((module
  (memory (export "memory") 1 65536)
  (func (export "read_param") (param $slot i32) (result f32)
    (if (result f32) (i32.lt_u (local.get $slot) (i32.const 9))
      (then (f32.load (i32.shl (local.get $slot) (i32.const 2))))
      (else (f32.const 0))))
  (func (export "read_resource_size") (param $slot i32) (result i32)
    (if (result i32) (i32.lt_u (local.get $slot) (i32.load (i32.const 36)))
      (then (i32.load offset=44 (i32.shl (local.get $slot) (i32.const 3))))
      (else (i32.const 0))))
  (func (export "read_resource_byte") (param $slot i32) (param $offset i32) (result i32)
    (if (result i32) (i32.lt_u (local.get $slot) (i32.load (i32.const 36)))
      (then
        (if (result i32)
            (i32.lt_u (local.get $offset) (i32.load offset=44 (i32.shl (local.get $slot) (i32.const 3))))
          (then (i32.load8_u (i32.add (i32.load offset=40 (i32.shl (local.get $slot) (i32.const 3)))
                                      (local.get $offset))))
          (else (i32.const 0))))
      (else (i32.const 0)))))
)";

// The text is the same for all nodes, so it is assembled once per process, and call_once covers
// nodes being built on several threads. If assembly yields no value the vector stays empty and
// later calls do not try again.
const std::vector<std::uint8_t>& GuestInterfaceBytes() {
    static std::vector<std::uint8_t> bytes;
    static std::once_flag once;
    std::call_once(once, [] {
        if (auto assembled = wasm::AssembleWat(kGuestInterfaceWat)) bytes = std::move(*assembled);
    });
    return bytes;
}

// These names must match both the exports in the WAT text and the imports a guest declares under
// "host".
constexpr const char* kHostImports[] = {"read_param", "read_resource_size", "read_resource_byte"};

// "param1".."param8" → slot 0..7.
std::optional<std::size_t> ParseGuestMacroIndex(const std::string& key) {
    // The bare word "param" has no digits to parse and is turned away here.
    if (key.size() <= 5 || key.compare(0, 5, "param") != 0) return std::nullopt;
    const char* begin = key.c_str() + 5;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // otherwise reject a good key.
    errno = 0;
    const unsigned long long n = std::strtoull(begin, &end, 10);
    // The lower bound must hold before the subtraction below, since 0 - 1 would wrap. "param8"
    // gives slot 7; "param9" gives no slot, and SetParam then handles it like a named key.
    if (end == begin || errno == ERANGE || n < 1 || n > WasmEffect::kGuestSlots) return std::nullopt;
    return static_cast<std::size_t>(n - 1);
}

// Reads the explicit slot of a resource. The caller falls back to the position in the list when
// there is no value, so a missing, empty or malformed annotation is not an error.
std::optional<std::size_t> ParseSlotAnnotation(const ResourceRef& ref) {
    const auto it = ref.metadata.find("resourceSlotIndex");
    if (it == ref.metadata.end() || it->second.empty()) return std::nullopt;
    std::size_t slot = 0;
    const char* first = it->second.data();
    const char* last = first + it->second.size();
    const auto [ptr, ec] = std::from_chars(first, last, slot);
    // The number must fill the whole string: "2" is slot 2, while "2a" stops early and counts as
    // no annotation.
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return slot;
}

// Computes 10^(dB/20) as e^(0.05 · dB · ln 10). 0 dB gives 1, 6 dB about 1.995, and the limits of
// ±24 dB give about 15.85 and 0.063.
float DbToGain(double db) {
    // Clamped to the registered range: a gain outside it could only come from a
    // hand-edited preset and would overflow the output.
    const double clamped = std::clamp(db, -24.0, 24.0);
    return static_cast<float>(std::exp(0.05 * clamped * std::numbers::ln10));
}

// A non-finite sample never reaches the guest, where it would sit in its
// filter state for good; the guest sees silence for that frame instead.
using effect_math::Finite;

// No value means the size could not be read. Callers then skip the size limit and leave the
// failure to show up when the file is read.
std::optional<std::uintmax_t> FileSize(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

// The shift by 20 turns the byte limit into whole MiB for the message.
std::string ModuleTooLargeText(const std::filesystem::path& path) {
    return "WASM module file is larger than the " + std::to_string(wasm::kMaxModuleBytes >> 20) +
           " MiB limit: " + util::PathToUtf8(path);
}

}  // namespace

// All that is built from one module. BuildRuntimeOnly creates it and TeardownRuntime drops it as a
// unit, so parts of two builds do not mix.
struct WasmEffect::Runtime {
    // Declared so that destruction releases the looked-up exports and the
    // instances first, then the linker, the store and the compiled modules.
    std::unique_ptr<wasm::WasmModule> module;
    std::unique_ptr<wasm::WasmModule> interfaceModule;
    std::unique_ptr<wasm::WasmStore> store;
    std::unique_ptr<wasm::WasmLinker> linker;
    std::unique_ptr<wasm::WasmInstance> interfaceInstance;
    std::unique_ptr<wasm::WasmInstance> instance;
    wasm::WasmExtern interfaceMemory;
    // Points straight into the memory behind `interfaceMemory`. It is set after that memory has
    // grown to its final size, and the interface module has no instruction that grows it again.
    // While it is null, PublishGuestSlots does nothing.
    std::uint8_t* interfaceData = nullptr;
    wasm::WasmExtern prepare;
    wasm::WasmExtern reset;
    wasm::WasmExtern process;
    wasm::WasmExtern latency;
    // Message buffer for the calls made by Reset and Process, kept here so that the audio path
    // does not construct a string for each frame.
    std::string callMessage;

    // Spells the release order out, so that reordering the members above cannot let the store go
    // while instances or looked-up exports still refer to it.
    ~Runtime() {
        latency = {};
        process = {};
        reset = {};
        prepare = {};
        interfaceMemory = {};
        instance.reset();
        interfaceInstance.reset();
        linker.reset();
        store.reset();
        module.reset();
        interfaceModule.reset();
    }
};

// Without a descriptor slot 0 starts at 1 and the others at 0; ResetGuestDescriptor restores the
// same state. No runtime exists until a module has been loaded.
WasmEffect::WasmEffect() : engine(std::make_unique<wasm::WasmEngine>()) {
    guestSlotDefaults.fill(0.0);
    guestSlotDefaults[0] = 1.0;
    guestSlotValues = guestSlotDefaults;
}

WasmEffect::~WasmEffect() {
    // The store was created from the engine, so the runtime has to go first.
    TeardownRuntime();
    engine.reset();
}

//// Runtime ////

void WasmEffect::TeardownRuntime() {
    // May be called at any stage, also with no runtime present. It leaves `lastError` and the
    // module bytes alone: failure paths set their message before tearing down, and a later Prepare
    // can build again from the same bytes.
    instanceReady = false;
    hasPrepare = hasReset = hasProcess = hasLatency = false;
    runtimeActive = false;
    runtime.reset();
}

// Needs the store and the linker of the current runtime, and must finish before the guest is
// instantiated, because it defines the imports the guest links against. On failure the caller
// tears the runtime down.
bool WasmEffect::BuildGuestInterface() {
    Runtime& rt = *runtime;
    std::string error;
    const auto& bytes = GuestInterfaceBytes();
    rt.interfaceModule = wasm::WasmModule::Compile(*engine, bytes, error);
    bool trapped = false;
    // The interface module imports nothing, so an empty linker is enough; the runtime's own linker
    // is reserved for the guest.
    wasm::WasmLinker none;
    if (rt.interfaceModule)
        rt.interfaceInstance = wasm::WasmInstance::Instantiate(*rt.store, none, *rt.interfaceModule, error, trapped);
    // Catches a failed compile as well as a failed instantiation, since the instance stays null in
    // both cases and `error` is shared.
    if (!rt.interfaceInstance) {
        SetError(std::string("Failed to link host import '") + kHostImports[0] +
                 "': the guest interface could not be built: " + error);
        return false;
    }
    rt.interfaceMemory = rt.interfaceInstance->Lookup("memory");

    // Room for the header, the slot table and every resource's bytes.
    std::uint64_t total = kSlotTableOffset + 8ull * resourceBytes.size();
    for (const auto& r : resourceBytes) total += r.size();
    // Rounds up to whole pages. Resources of 100 and 70000 bytes need 40 + 16 + 70100 = 70156
    // bytes, hence 2 pages. The module starts with one page, so the memory grows by `pages - 1`.
    const std::uint64_t pages = (total + kPageBytes - 1) / kPageBytes;
    if (pages > kMaxInterfacePages || (pages > 1 && !rt.interfaceMemory.GrowMemory(pages - 1))) {
        SetError("WASM resources are too large for the guest interface (" + std::to_string(total) + " bytes).");
        return false;
    }
    // Taken after the growth, because growing a memory may move its storage.
    std::uint8_t* data = rt.interfaceMemory.MemoryData();
    auto put32 = [data](std::uint64_t at, std::uint32_t v) { std::memcpy(data + at, &v, sizeof v); };
    put32(kSlotCountOffset, static_cast<std::uint32_t>(resourceBytes.size()));
    // The bytes start right behind the table. With two resources of 100 and 70000 bytes the table
    // ends at 40 + 16 = 56, so slot 0 is recorded as (56, 100) and slot 1 as (156, 70000).
    std::uint64_t at = kSlotTableOffset + 8ull * resourceBytes.size();
    for (std::size_t i = 0; i < resourceBytes.size(); ++i) {
        put32(kSlotTableOffset + 8ull * i, static_cast<std::uint32_t>(at));
        put32(kSlotTableOffset + 8ull * i + 4, static_cast<std::uint32_t>(resourceBytes[i].size()));
        // An empty slot keeps its table entry with size 0. The copy is skipped because an empty
        // vector may hand out a null pointer, which memcpy must not be given.
        if (!resourceBytes[i].empty()) std::memcpy(data + at, resourceBytes[i].data(), resourceBytes[i].size());
        at += resourceBytes[i].size();
    }
    // The pointer must be set before the publish, which returns early on null. Publishing now
    // means that a start function run while the guest is instantiated already reads real values.
    rt.interfaceData = data;
    PublishGuestSlots();

    for (const char* name : kHostImports) {
        wasm::WasmExtern function = rt.interfaceInstance->Lookup(name);
        if (!function.IsFunction()) {
            SetError(std::string("Failed to link host import '") + name + "': missing from the guest interface");
            return false;
        }
        rt.linker->Define("host", name, function);
    }
    return true;
}

// Copies the eight slot values and the tempo into the interface memory as floats: slot i at byte 4
// · i, the tempo at byte 32. SetParam changes just the node's own copy, so each path that calls
// the guest publishes first. It neither locks nor allocates, which Process depends on.
void WasmEffect::PublishGuestSlots() {
    if (!runtime || runtime->interfaceData == nullptr) return;
    for (std::uint32_t i = 0; i <= kTempoSlot; ++i) {
        const float v = static_cast<float>(i == kTempoSlot ? bpm : guestSlotValues[i]);
        std::memcpy(runtime->interfaceData + 4 * i, &v, sizeof v);
    }
}

// Looks up an export by its current name, then by the older one. A missing optional export returns
// true with `found` false, so callers must test the flag and not the result. An export that exists
// but is no function is an error even when optional, and a wrong kind under the current name does
// not lead to a try of the older one.
bool WasmEffect::BindExport(const char* name, const char* legacyName, bool required, wasm::WasmExtern& out,
                            bool& found) {
    found = false;
    const char* used = name;
    wasm::WasmExtern e = runtime->instance->Lookup(name);
    if (e.kind() == wasm::ExternKind::Missing) {
        used = legacyName;
        e = runtime->instance->Lookup(legacyName);
    }
    if (e.kind() == wasm::ExternKind::Missing) {
        if (!required) return true;
        SetError(std::string("WASM module is missing required export '") + name + "' (legacy '" + legacyName +
                 "' is also accepted).");
        return false;
    }
    if (!e.IsFunction()) {
        SetError(std::string("WASM export '") + used + "' is not a function.");
        return false;
    }
    out = std::move(e);
    found = true;
    return true;
}

// Compiles and links the module without calling its prepare, so it also serves loading and
// inspection, where the sample rate may be unknown. On success `runtimeActive` is still false;
// RebuildRuntime sets it later. Each failure sets `lastError` and leaves no runtime behind.
bool WasmEffect::BuildRuntimeOnly() {
    TeardownRuntime();
    if (moduleBytes.empty()) {
        SetError("WASM effect cannot build a runtime without module bytes.");
        return false;
    }
    // Creating the runtime objects can throw; the handler turns that into a message and a
    // teardown, so a half-built runtime does not survive.
    try {
        if (!engine) engine = std::make_unique<wasm::WasmEngine>();
        runtime = std::make_unique<Runtime>();
        Runtime& rt = *runtime;
        std::string error;
        rt.module = wasm::WasmModule::Compile(*engine, moduleBytes, error);
        if (!rt.module) {
            SetError("Failed to compile WASM module: " + error);
            TeardownRuntime();
            return false;
        }
        // Order matters: the interface is instantiated in this store and defined in this linker,
        // and the guest can be instantiated after that because its imports must resolve by then.
        rt.linker = std::make_unique<wasm::WasmLinker>();
        rt.store = std::make_unique<wasm::WasmStore>(*engine, this);
        if (!BuildGuestInterface()) {
            TeardownRuntime();
            return false;
        }
        bool trapped = false;
        rt.instance = wasm::WasmInstance::Instantiate(*rt.store, *rt.linker, *rt.module, error, trapped);
        if (!rt.instance) {
            SetError("Failed to instantiate WASM module: " + error);
            TeardownRuntime();
            return false;
        }
        instanceReady = true;
        // The chain stops at the first failure, whose message then stays in `lastError`. Prepare,
        // reset and process are required; the latency query may be absent.
        if (!BindExport("audiofx_prepare", "raredazo_prepare", true, rt.prepare, hasPrepare) ||
            !BindExport("audiofx_reset", "raredazo_reset", true, rt.reset, hasReset) ||
            !BindExport("audiofx_process", "raredazo_process", true, rt.process, hasProcess) ||
            !BindExport("audiofx_get_latency_samples", "raredazo_get_latency_samples", false, rt.latency, hasLatency)) {
            TeardownRuntime();
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        SetError(std::string("WASM runtime (wabt) could not create its store: ") + e.what());
        TeardownRuntime();
        return false;
    }
}

// Builds a runtime that is ready for audio. The descriptor is loaded before prepare is called, so
// that the guest sees its own defaults and the stored parameter values during prepare.
bool WasmEffect::RebuildRuntime() {
    runtimeActive = false;
    latencySamples = 0;
    if (!BuildRuntimeOnly()) return false;
    if (!LoadGuestDescriptor() || !InvokePrepare()) {
        TeardownRuntime();
        return false;
    }
    latencySamples = QueryLatencySamples();
    // Comes after the last setup call, which may have trapped without ending the rebuild, and
    // before `runtimeActive` lets Process call the guest.
    runtime->store->RecoverThread();
    runtimeActive = true;
    lastError.clear();
    return true;
}

bool WasmEffect::InvokePrepare() {
    PublishGuestSlots();
    // The third argument is the number of resource slots, counting the module itself in slot 0 and
    // any empty gaps. A module with one extra file in slot 1 receives 2.
    const wasm::Value args[] = {wasm::Value::F32(static_cast<float>(sampleRate)), wasm::Value::I32(maxBlockSize),
                                wasm::Value::I32(static_cast<std::int32_t>(resourceBytes.size()))};
    wasm::Value results[16];
    std::size_t count = 0;
    std::string message;
    switch (runtime->store->Call(runtime->prepare, args, results, count, message, wasm::kSetupCallBudget)) {
        case wasm::CallStatus::Error:
            SetError("WASM prepare failed: " + message);
            return false;
        case wasm::CallStatus::Trap:
            SetError("WASM prepare trapped: " + message);
            return false;
        case wasm::CallStatus::Ok:
            break;
    }
    // The type is checked before the value is read as an i32. After that, 0 means success and any
    // other status fails the rebuild.
    if (count != 1 || results[0].type != wasm::ValueType::I32) {
        SetError("WASM prepare returned an unexpected result type.");
        return false;
    }
    if (results[0].i32 != 0) {
        SetError("WASM prepare returned non-zero status " + std::to_string(results[0].i32) + ".");
        return false;
    }
    return true;
}

// Latency is optional information: a missing export, a failed call or a wrong result type counts
// as 0 and does not stop the rebuild.
std::int32_t WasmEffect::QueryLatencySamples() {
    if (!hasLatency) return 0;
    wasm::Value results[16];
    std::size_t count = 0;
    std::string message;
    switch (runtime->store->Call(runtime->latency, {}, results, count, message, wasm::kSetupCallBudget)) {
        case wasm::CallStatus::Error:
            SetError("WASM latency query failed: " + message);
            return 0;
        case wasm::CallStatus::Trap:
            SetError("WASM latency query trapped: " + message);
            return 0;
        case wasm::CallStatus::Ok:
            break;
    }
    if (count != 1 || results[0].type != wasm::ValueType::I32) {
        SetError("WASM latency query returned an unexpected result type.");
        return 0;
    }
    // A negative answer becomes 0, so -5 is reported as no latency.
    return std::max(0, results[0].i32);
}

//// EffectProcessor ////

void WasmEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    // Written as a negated comparison so that a NaN rate is refused too. Refused arguments leave
    // the previous settings and runtime in place.
    if (newMaxBlockSize <= 0 || !(newSampleRate > 0.0)) return;
    sampleRate = newSampleRate;
    maxBlockSize = newMaxBlockSize;
    latencySamples = 0;
    // With no module yet the settings are just kept, and LoadResources uses them later. A failed
    // rebuild shows in `lastError` and in the cleared `runtimeActive`.
    if (!moduleBytes.empty()) RebuildRuntime();
}

void WasmEffect::Reset() {
    if (!runtimeActive || !hasReset) return;
    // Lets the guest read current parameters while it resets, even if no block has run since they
    // changed.
    PublishGuestSlots();
    wasm::Value results[16];
    std::size_t count = 0;
    switch (runtime->store->Call(runtime->reset, {}, results, count, runtime->callMessage, wasm::kSetupCallBudget)) {
        case wasm::CallStatus::Ok:
            return;
        case wasm::CallStatus::Error:
            SetError("WASM reset failed: " + runtime->callMessage);
            break;
        case wasm::CallStatus::Trap:
            SetError("WASM reset trapped: " + runtime->callMessage);
            break;
    }
    // Reached after a failed call, since success returns above. The guest stays silent from here
    // on, and Process passes audio without it until a rebuild succeeds.
    runtimeActive = false;
}

void WasmEffect::Process(float** inputs, float** outputs, int numSamples) {
    // Audio path: one guest call per frame through the store's persistent
    // thread; nothing is allocated unless a call fails, which ends the guest's
    // part until the next rebuild.
    if (outputs == nullptr || numSamples <= 0) return;
    // Either input channel may be null: a single channel feeds both sides, and with none the guest
    // still runs on silence. One output may be null as well.
    const float* inL = inputs != nullptr ? inputs[0] : nullptr;
    const float* inR = inputs != nullptr ? inputs[1] : nullptr;
    float* outL = outputs[0];
    float* outR = outputs[1];
    if (outL == nullptr && outR == nullptr) return;

    // SetParam stores the mix as given, so it is limited here. The weights add up to 1: a mix of
    // 0.25 gives a quarter wet and three quarters dry, and 1.5 acts as 1.
    const float m = static_cast<float>(std::clamp(mix, 0.0, 1.0));
    const float d = 1.0f - m;
    const float gIn = DbToGain(inputGainDb);
    const float gOut = DbToGain(outputGainDb);
    // Done once per block, so a parameter changed while a block runs is not promised to the guest
    // before the next one.
    if (runtimeActive) PublishGuestSlots();

    wasm::Value args[2] = {wasm::Value::F32(0.0f), wasm::Value::F32(0.0f)};
    wasm::Value results[16];
    for (int i = 0; i < numSamples; ++i) {
        float L = 0.0f;
        float R = 0.0f;
        if (inL != nullptr && inR != nullptr) {
            L = inL[i];
            R = inR[i];
        } else if (inL != nullptr) {
            L = R = inL[i];
        } else if (inR != nullptr) {
            L = R = inR[i];
        }
        // The wet signal starts as the plain input. With no active guest, or in the frame whose
        // call fails, the mix therefore collapses to input times output gain, without the input
        // gain.
        float wetL = L;
        float wetR = R;
        if (runtimeActive) {
            // The check follows the gain so that a product that overflows is caught as well.
            args[0].f32 = Finite(L * gIn);
            args[1].f32 = Finite(R * gIn);
            std::size_t count = 0;
            const wasm::CallStatus status = runtime->store->Call(runtime->process, args, results, count,
                                                                 runtime->callMessage, wasm::kProcessBudget);
            // A call can succeed and still return something other than two f32 values. That counts
            // as a failure, because reading another type as f32 would send garbage to the output.
            if (status == wasm::CallStatus::Ok && count == 2 && results[0].type == wasm::ValueType::F32 &&
                results[1].type == wasm::ValueType::F32) {
                // A non-finite result is replaced by the sample sent to the guest, separately for
                // each channel, and the guest stays active.
                wetL = std::isfinite(results[0].f32) ? results[0].f32 : args[0].f32;
                wetR = std::isfinite(results[1].f32) ? results[1].f32 : args[1].f32;
            } else {
                QM_RTSAN_ALLOW("failure path: the guest's error message, once per rebuild");
                if (status == wasm::CallStatus::Error)
                    SetError("WASM process failed: " + runtime->callMessage);
                else if (status == wasm::CallStatus::Trap)
                    SetError("WASM process trapped: " + runtime->callMessage);
                else
                    SetError("WASM process returned unexpected result types.");
                // The remaining frames of this block skip the call and pass the input through, so
                // the error is set once and not per frame.
                runtimeActive = false;
            }
        }
        if (outL != nullptr) outL[i] = (m * wetL + d * L) * gOut;
        if (outR != nullptr) outR[i] = (m * wetR + d * R) * gOut;
    }
}

void WasmEffect::SetParam(const std::string& key, double value) {
    // A non-finite value (a damaged preset, a hostile message) is not taken:
    // it would reach the mix or the guest and stay there.
    if (!std::isfinite(value)) return;
    // These four keys belong to the node and are tested first, so a guest parameter with the same
    // name cannot be reached through SetParam.
    if (key == "mix") {
        mix = value;
    } else if (key == "inputGainDb") {
        inputGainDb = value;
    } else if (key == "outputGainDb") {
        outputGainDb = value;
    } else if (key == "bpm") {
        bpm = value;
    } else if (const auto slot = ParseGuestMacroIndex(key)) {
        // The value goes to the live slot and to the stored map. The slots are refilled on each
        // descriptor load, and the stored copy is what brings the value back.
        storedParamValues[key] = value;
        guestSlotValues[*slot] = value;
    } else {
        // Stored even when no slot is known for the key, since a preset may set it before the
        // module is loaded; ApplyPendingGuestParamValues delivers it later.
        storedParamValues[key] = value;
        if (const auto it = guestParamSlots.find(key); it != guestParamSlots.end()) guestSlotValues[it->second] = value;
    }
}

void WasmEffect::SetConfig(const std::string& /*key*/, const std::string& /*value*/) {}

double WasmEffect::GetParam(const std::string& key) const {
    if (key == "mix") return mix;
    if (key == "inputGainDb") return inputGainDb;
    if (key == "outputGainDb") return outputGainDb;
    if (key == "bpm") return bpm;
    // Indexed keys report the live slot, which includes descriptor defaults. A named key reports
    // its stored value first and falls back to its slot: if a descriptor puts "drive" in slot 2
    // with default 0.5 and nobody has set it, 0.5 is returned. An unknown key gives 0.
    if (const auto slot = ParseGuestMacroIndex(key)) return guestSlotValues[*slot];
    if (const auto it = storedParamValues.find(key); it != storedParamValues.end()) return it->second;
    if (const auto it = guestParamSlots.find(key); it != guestParamSlots.end()) return guestSlotValues[it->second];
    return 0.0;
}

std::string WasmEffect::GetConfig(const std::string& key) const {
    return key == "lastError" ? lastError : std::string();
}

bool WasmEffect::LoadResources(const std::vector<ResourceRef>& refs, const std::vector<std::filesystem::path>& files) {
    // Everything tied to the previous module is dropped before anything can fail, so a failed load
    // does not leave the old guest running. The stored parameter values are kept and applied to
    // the new module.
    moduleBytes.clear();
    resourceBytes.clear();
    modulePath.clear();
    runtimeActive = false;
    latencySamples = 0;
    lastError.clear();
    ResetGuestDescriptor();
    TeardownRuntime();

    const std::size_t n = std::min(refs.size(), files.size());
    if (n == 0) {
        SetError("WASM effect requires a module resource in slot 0.");
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // An annotation wins over the position in the list. If two entries name the same slot, the
        // later one replaces the earlier.
        const std::size_t slot = ParseSlotAnnotation(refs[i]).value_or(i);
        if (slot == 0) {
            // Tested before reading, so an oversized module is not pulled into memory. Other
            // resources have no such limit here.
            if (const auto size = FileSize(files[i]); size && *size > wasm::kMaxModuleBytes) {
                SetError(ModuleTooLargeText(files[i]));
                return false;
            }
        }
        std::vector<std::uint8_t> bytes = util::ReadFileBytes(files[i]);
        // Grows without shrinking and leaves gaps empty. Slots 0 and 3 give four entries, of which
        // 1 and 2 read as size 0 in the guest.
        if (resourceBytes.size() < slot + 1) resourceBytes.resize(slot + 1);
        if (slot == 0) {
            // The module is held twice: here for compiling, and in slot 0 of `resourceBytes`,
            // where the guest can read it like any other resource.
            moduleBytes = bytes;
            modulePath = files[i];
        }
        resourceBytes[slot] = std::move(bytes);
    }
    if (moduleBytes.empty()) {
        SetError("WASM effect could not load a module from resource slot 0.");
        return false;
    }
    // A trial build, so that a bad module or descriptor is reported at load time even before a
    // sample rate is known. It is torn down again because RebuildRuntime makes its own.
    if (!BuildRuntimeOnly()) return false;
    if (!LoadGuestDescriptor()) {
        TeardownRuntime();
        return false;
    }
    TeardownRuntime();
    // Without usable audio settings the load still succeeds with the descriptor in place, and
    // Prepare builds the runtime later.
    if (!(sampleRate > 0.0) || maxBlockSize < 1) return true;
    return RebuildRuntime();
}

//// Descriptor ////

bool WasmEffect::LoadGuestDescriptor() {
    // Starting from the empty descriptor means that a failure further down does not leave the
    // previous guest's slot map or defaults behind.
    ResetGuestDescriptor();
    if (!runtime || !runtime->instance) {
        SetError("WASM effect cannot build a runtime without module bytes.");
        return false;
    }
    wasm::WasmInstance& instance = *runtime->instance;
    const char* ptrName = "audiofx_descriptor_ptr";
    const char* lenName = "audiofx_descriptor_len";
    wasm::WasmExtern ptrFn = instance.Lookup(ptrName);
    wasm::WasmExtern lenFn = instance.Lookup(lenName);
    const auto present = [](const wasm::WasmExtern& e) { return e.kind() != wasm::ExternKind::Missing; };
    // The older names are tried when both current ones are missing, so a pointer from one pair is
    // not combined with a length from the other.
    if (!present(ptrFn) && !present(lenFn)) {
        ptrName = "raredazo_descriptor_ptr";
        lenName = "raredazo_descriptor_len";
        ptrFn = instance.Lookup(ptrName);
        lenFn = instance.Lookup(lenName);
    }
    if (present(ptrFn) != present(lenFn)) {
        SetError(std::string("WASM descriptor exports must provide both '") + ptrName + "' and '" + lenName + "'.");
        return false;
    }
    // A guest without a descriptor is valid. It keeps the plain slot defaults, overlaid with any
    // stored "paramN" values.
    if (!present(ptrFn)) {
        ApplyPendingGuestParamValues();
        return true;
    }
    // Both exports are checked before either is called.
    for (const auto& [fn, name] : {std::pair{&ptrFn, ptrName}, std::pair{&lenFn, lenName}})
        if (!fn->IsFunction()) {
            SetError(std::string("WASM export '") + name + "' is not a function.");
            return false;
        }

    // The descriptor functions may use the host imports too, so the slots reset above are
    // published first.
    PublishGuestSlots();
    std::int32_t values[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const char* name = i == 0 ? ptrName : lenName;
        wasm::Value results[16];
        std::size_t count = 0;
        std::string message;
        switch (runtime->store->Call(i == 0 ? ptrFn : lenFn, {}, results, count, message, wasm::kSetupCallBudget)) {
            case wasm::CallStatus::Error:
                SetError(std::string("WASM descriptor call failed for '") + name + "': " + message);
                return false;
            case wasm::CallStatus::Trap:
                SetError(std::string("WASM descriptor call trapped for '") + name + "': " + message);
                return false;
            case wasm::CallStatus::Ok:
                break;
        }
        if (count != 1 || results[0].type != wasm::ValueType::I32) {
            SetError(std::string("WASM descriptor function '") + name + "' returned a non-i32 result.");
            return false;
        }
        values[i] = results[0].i32;
    }
    const std::int32_t ptr = values[0];
    const std::int32_t len = values[1];
    // An i32 is read as signed here, so an address of 2 GiB or more appears negative and is
    // refused.
    if (ptr < 0 || len < 0) {
        SetError("WASM descriptor pointer and length must be non-negative.");
        return false;
    }
    // Length 0 means the same as no descriptor, and such a guest need not export a memory.
    if (len == 0) {
        ApplyPendingGuestParamValues();
        return true;
    }
    // Looked up after the calls, since they may have grown the memory.
    const wasm::WasmExtern memory = instance.Lookup("memory");
    if (memory.kind() == wasm::ExternKind::Missing) {
        SetError("WASM descriptor exports require an exported linear memory named 'memory'.");
        return false;
    }
    if (!memory.IsMemory()) {
        SetError("WASM export 'memory' is not a memory object.");
        return false;
    }
    const std::uint8_t* data = memory.MemoryData();
    // Added in 64 bits, because two large i32 values would overflow their own type. In a one-page
    // memory, pointer 65500 with length 100 ends at 65600, beyond 65536, and is refused.
    const std::uint64_t end = static_cast<std::uint64_t>(ptr) + static_cast<std::uint64_t>(len);
    if (data == nullptr || end > memory.MemorySize()) {
        SetError("WASM descriptor range falls outside exported guest memory.");
        return false;
    }
    // A view into guest memory, not a copy. It is parsed before the guest is called again, which
    // could change or move the bytes.
    const std::string_view text(reinterpret_cast<const char*>(data) + ptr, static_cast<std::size_t>(len));
    std::vector<WasmMetadataEntry> entries;
    std::string error;
    if (!wasm_descriptor::SplitDescriptorText(text, entries, error)) {
        SetError(error);
        return false;
    }
    auto built = wasm_descriptor::BuildDescriptorFromEntries(entries, &error);
    if (!built) {
        SetError(error.empty() ? "Failed to parse WASM descriptor." : error);
        return false;
    }
    ApplyGuestDescriptor(*built);
    return true;
}

// Runs the same build and descriptor steps as a real node on a temporary one. The guest's prepare
// and process are not called, and its imports report no resources because `resourceBytes` stays
// empty.
std::optional<WasmModuleDescriptor> WasmEffect::InspectModuleFile(const std::filesystem::path& path,
                                                                  std::string* error) {
    auto fail = [error](std::string text) -> std::optional<WasmModuleDescriptor> {
        if (error != nullptr) *error = std::move(text);
        return std::nullopt;
    };
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec) return fail("WASM module file not found: " + util::PathToUtf8(path));
    if (const auto size = FileSize(path); size && *size > wasm::kMaxModuleBytes) return fail(ModuleTooLargeText(path));
    WasmEffect node;
    node.moduleBytes = util::ReadFileBytes(path);
    node.modulePath = path;
    if (node.moduleBytes.empty()) return fail("WASM module file is empty: " + util::PathToUtf8(path));
    // Teardown does not clear `lastError`, so the message can still be read after the build has
    // cleaned up.
    if (!node.BuildRuntimeOnly()) return fail(node.lastError);
    if (!node.LoadGuestDescriptor()) {
        node.TeardownRuntime();
        return fail(node.lastError);
    }
    node.TeardownRuntime();
    return node.descriptor;
}

//// Guest slots ////

void WasmEffect::ResetGuestMacrosToDefaults() {
    guestSlotValues = guestSlotDefaults;
}

void WasmEffect::ApplyPendingGuestParamValues() {
    // Indexed values go in first and named ones second, so a named key wins its slot. With
    // "param3" stored as 0.2 and "drive" mapped to slot 2 and stored as 0.7, slot 2 ends at 0.7
    // whatever the order of the map.
    for (std::size_t n = 1; n <= kGuestSlots; ++n)
        if (const auto it = storedParamValues.find("param" + std::to_string(n)); it != storedParamValues.end())
            guestSlotValues[n - 1] = it->second;
    for (const auto& [key, value] : storedParamValues) {
        // Already applied above; handling it again here could undo a named value.
        if (ParseGuestMacroIndex(key)) continue;
        if (const auto slot = guestParamSlots.find(key); slot != guestParamSlots.end())
            guestSlotValues[slot->second] = value;
    }
}

void WasmEffect::ResetGuestDescriptor() {
    descriptor = WasmModuleDescriptor{};
    guestParamSlots.clear();
    guestSlotDefaults.fill(0.0);
    guestSlotDefaults[0] = 1.0;
    guestSlotValues = guestSlotDefaults;
}

void WasmEffect::ApplyGuestDescriptor(const WasmModuleDescriptor& d) {
    descriptor = d;
    guestParamSlots.clear();
    // Unlike the state without a descriptor, slot 0 starts at 0 here unless a parameter gives it
    // another default.
    guestSlotDefaults.fill(0.0);
    for (const auto& p : d.parameters) {
        // Guards the fixed array of eight slots; such a parameter stays in the descriptor but
        // reaches no slot.
        if (p.slot >= kGuestSlots) continue;
        guestParamSlots[p.definition.key] = p.slot;
        guestSlotDefaults[p.slot] = p.definition.defaultValue;
    }
    // Defaults first, then stored values; the other order would overwrite what the user has set.
    ResetGuestMacrosToDefaults();
    ApplyPendingGuestParamValues();
}

}  // namespace raredazo
