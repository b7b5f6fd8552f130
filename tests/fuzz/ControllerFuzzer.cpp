// libFuzzer harness for the UI message entry. An input is either a page text
// handed to HandleUIMessage as it is, or (first byte 0x01) the recipe of a JSON
// object of one of the routed types with members of arbitrary JSON types.
// Every input is followed by an idle tick, so broadcasts requested by the
// message are built and sent too. Inputs starting with 0x02 or 0x03 go instead
// to the preset and composite preset document readers (documents arrive from
// the store, files, archives and the page alike): a readable document must
// write, and its written form must read back and write to the same text.
// Inputs starting with 0x04 are host state texts (a project file from
// anywhere): the restore must neither throw nor crash, and the state written
// afterwards must be one JSON object.
// Inputs starting with 0x05 are a WebAssembly node's cached descriptor text (it
// travels in presets): a readable one must write and read back to the same
// entries. Inputs starting with 0x06 are module files handed to the module
// inspection, which must end in a descriptor or an error text.
// Inputs starting with 0x07 are preset archives (zip bytes from a download or
// the assets folder) for the archive reader: it may refuse them, or throw the
// JSON library's type error for a wrongly typed resource descriptor, and
// nothing else.
// Inputs starting with 0x08 are MIDI from a device: each four bytes are one
// short message and its offset in the block.
// Inputs starting with 0x09 are preset documents played as they are read: a
// readable one of a rig's size is applied and rendered past its cross-fade.
// Inputs starting with 0x0a are an LV2 bundle's "manifest.ttl" for its reader:
// the plug-in URIs it gives are absolute and each given once.
// After every message, state text or MIDI input the controller renders one
// block of a guitar-like signal, as the audio thread would between two
// messages: whatever the edits and MIDI made of the graph, what comes out is
// finite.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "engine/archives/PresetArchiveReader.h"
#include "engine/controller/PluginController.h"
#include "engine/graph/SignalGraph.h"
#include "engine/hosted/Lv2Manifest.h"
#include "engine/presets/CompositePresetStorage.h"
#include "engine/presets/PresetStorage.h"
#include "engine/wasm/WasmEffect.h"
#include "tests/support/FakePluginHost.h"

namespace {

using nlohmann::json;

constexpr const char* kTypes[] = {
    "uiBootstrapError", "uiReady", "requestState",
    // services
    "browsePracticeToolFile", "loadPracticeToolFile", "loadPracticeToolFileData", "setPracticeToolTransport",
    "seekPracticeToolFile", "setPracticeToolSpeed", "setPracticeToolPitch", "setPracticeToolGain",
    "setPracticeToolBalance", "setPracticeToolLoopRegion", "setPracticeToolLooping", "setPracticeToolEq", "tuner",
    "listResourceFolder",
    // state and lists
    "analyzeIrAlignment", "applyEffectPreset", "captureDebugSnapshot", "debugReportUiState", "deleteEffectPreset",
    "exportEffectAsIr", "getAppInfo", "getEffectCatalog", "getEffectPresets", "getEffectResponse", "getGlobalChain",
    "getPerformanceStats", "getPresetById", "getPresetFavorites", "getPresetFolders", "getPresetList",
    "getPresetRatings", "getRiffLibrary", "getSetlists", "getSharedSyncState", "getSignalDiagnostics", "getTheme",
    "matchSimpleCabToIr", "saveEffectPreset", "setPresetFavorites", "setPresetFolders", "setPresetRatings",
    "setRiffLibraryPath", "setSetlistCursor", "setSetlists", "setTheme",
    // settings and parameters
    "setSetting", "setUserInputCalibrationTrainingActive", "uiSettingsChanged", "uiViewStateChanged", "uiVisibility",
    "getUiStorageDocument", "saveUiStorageDocument", "setGlobalChainParam", "setParameter",
    // presets and resources
    "browseIR", "browseModel", "browseResourceFolder", "deleteInstalledPresetArchive", "deletePreset",
    "endPresetArchiveSession", "installPresetArchives", "loadIR", "loadModel", "loadPreset", "requestResourceData",
    "savePreset", "startPresetArchiveSession",
    // signal path
    "addSignalPathNode", "browseNodeResource", "collapseSignalPathSplit", "deleteSignalPathNode",
    "renameSignalPathNode", "reorderSignalPathNode", "replaceSignalPathNode", "setSignalPathNodeChannelMode",
    "setSplitBranchCount", "splitSignalPathEdge", "updateNodeResource", "updateSignalPathNodeBypass",
    "updateSignalPathNodeConfig", "updateSignalPathNodeParam",
    // mixer and monitoring
    "addActivePreset", "armRiffCapture", "focusMixerPreset", "importRiffWav", "previewCapturedRiff", "previewDemoAudio",
    "previewRiffTake", "removeActivePreset", "renderDemoAudio", "runSignalPathTest", "setAmpCabState", "setInputMode",
    "setMasterGain", "setMetronome", "setMixGain", "setPresetMix", "setPresetMute", "setPresetPan", "setPresetSolo",
    "setRiffPreviewRegion", "setSignalDiagnosticsEnabled", "setSpectrumWatch", "startRiffCapture", "stopDemoAudio",
    "stopRiffCapture", "trimCapturedRiff",
    // library and composite
    "audioDevice", "browseLayoutImage", "browseLibraryResourcePath", "cancelPreviewResource", "cleanupResourceLibrary",
    "deleteBlendDefinition", "deleteCompositeDefinition", "deleteCustomEffectEntry", "deleteImportedToneSharingPack",
    "deleteLayout", "deleteLibraryResource", "deleteRiff", "enterCompositeEditMode", "exitCompositeEditMode",
    "exportEffectLayout", "exportGeneratedCustomEffectBundle", "getCompositePresetList", "importGeneratedCustomEffect",
    "importRemoteResource", "loadCompositePreset", "loadRiffTakeForEdit", "markRiffUsed", "previewRemoteResource",
    "queryResourceUsage", "removeCompositePreset", "requestCompositeLibrary", "requestCustomEffectLibrary",
    "requestLayoutImages", "saveBlendArchive", "saveBlendDefinition", "saveCompositeDefinition", "saveCompositePreset",
    "saveCurrentCustomEffect", "saveCustomEffectEntry", "saveEffectLayout", "saveLayoutImage", "saveLibraryArchive",
    "saveLocalLibraryResource", "savePresetArchive", "saveRiffTake", "setRiffFavorite", "updateLibraryResource",
    // automation and preset edits
    "armMidiLearn", "cancelMidiLearn", "getAutomation", "removeAutomationSlot", "setAutomationSlot",
    "setAutomationValue", "setMidiLogEnabled", "addScene", "getPresetRecents", "newPreset", "removeScene",
    "renameScene", "selectScene", "selectSetlist", "setOutputMuted", "setPresetFavorite", "setPresetRating",
    "setResourceFavorite"};

constexpr const char* kKeys[] = {"type",        "source",   "details",   "key",      "value",  "patch",   "settings",
                                 "viewState",   "zoom",     "theme",     "bounds",   "native", "visible", "active",
                                 "cursorIndex", "enabled",  "preset",    "presetId", "name",   "mix",     "pan",
                                 "mute",        "solo",     "gain",      "gainDb",   "id",     "nodeId",  "path",
                                 "data",        "fileName", "requestId", "action"};

json RandomValue(FuzzedDataProvider& in, int depth) {
    switch (in.ConsumeIntegralInRange<int>(0, depth > 0 ? 7 : 5)) {
        case 0:
            return nullptr;
        case 1:
            return in.ConsumeBool();
        case 2:
            return in.ConsumeIntegral<std::int64_t>();
        case 3:
            return in.ConsumeFloatingPoint<double>();
        case 4:
            return in.ConsumeRandomLengthString(24);
        case 5:
            return in.ConsumeIntegral<std::uint64_t>();
        case 6: {
            json list = json::array();
            for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) list.push_back(RandomValue(in, depth - 1));
            return list;
        }
        default: {
            json object = json::object();
            for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n)
                object[in.ConsumeBool() ? std::string(in.PickValueInArray(kKeys)) : in.ConsumeRandomLengthString(8)] =
                    RandomValue(in, depth - 1);
            return object;
        }
    }
}

std::string BuildMessage(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    json message = json::object();
    message["type"] = in.PickValueInArray(kTypes);
    for (int n = in.ConsumeIntegralInRange<int>(0, 8); n > 0; --n) {
        const std::string key =
            in.ConsumeBool() ? std::string(in.PickValueInArray(kKeys)) : in.ConsumeRandomLengthString(12);
        if (key != "type" || in.ConsumeBool()) message[key] = RandomValue(in, 3);
    }
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// What the writer writes reads back, and from the second write on a document
// stays the same. (The first write may still change on the second: a node
// whose resource references all locate nothing writes an empty list once,
// which reads back as no references, and those are not written.)
void CheckPresetDocument(const std::string& text) {
    using raredazo::PresetStorage;
    const auto preset = PresetStorage::DeserializeFromJson(text);
    if (!preset) return;
    const auto again = PresetStorage::DeserializeFromJson(PresetStorage::SerializeToJson(*preset));
    if (!again) std::abort();
    const std::string written = PresetStorage::SerializeToJson(*again);
    const auto third = PresetStorage::DeserializeFromJson(written);
    if (!third || PresetStorage::SerializeToJson(*third) != written) std::abort();
}

void CheckCompositeDocument(const std::string& text) {
    using raredazo::CompositePresetStorage;
    const auto composite = CompositePresetStorage::DeserializeFromJson(text);
    if (!composite) return;
    const auto again = CompositePresetStorage::DeserializeFromJson(CompositePresetStorage::SerializeToJson(*composite));
    if (!again || !(*again == *composite)) std::abort();
}

constexpr int kBlockFrames = 64;
// A preset played from a document: 32 ms, past the switch's cross-fade.
constexpr int kPlayedBlocks = 24;
// A rig of eight effects: larger documents are read but not played, so that
// a chain of dozens of pitch shifters (seconds each under the sanitizers) is
// not taken for a hang. A document lists its effects, and the graph's input
// and output only where it names them.
constexpr std::size_t kMostPlayedEffects = 8;

std::size_t EffectCount(const raredazo::SignalGraph& graph) {
    return static_cast<std::size_t>(std::count_if(graph.nodes.begin(), graph.nodes.end(), [](const auto& node) {
        return node.id != raredazo::executor_ids::kInput && node.id != raredazo::executor_ids::kOutput;
    }));
}

std::size_t PlayedEffectCount(const raredazo::Preset& preset) {
    std::size_t count = EffectCount(preset.graph);
    for (const auto& scene : preset.scenes) count = std::max(count, EffectCount(scene.graph));
    return count;
}

struct Harness {
    raredazo::test::FakePluginHost host;
    std::unique_ptr<raredazo::PluginController> controller;
    int inputs = 0;

    // Drops what the fake host recorded for this input, and waits until the
    // voices and executors it retired are destroyed. What an input leaves
    // behind makes libFuzzer run it again and scan the heap for leaks, so
    // nothing of the host's own records may pile up from input to input; and
    // a scan while the reaper thread is halfway through a voice reports the
    // part its frame alone still holds.
    void ForgetInput() {
        host.ForgetRecords();
        while (!controller->mixer.Reaper().IsIdle()) std::this_thread::yield();
    }

    void Rebuild() {
        controller.reset();
        controller = std::make_unique<raredazo::PluginController>(host);
        controller->Initialize();
        controller->Prepare(48000.0, kBlockFrames);
        rendered = 0;
    }

    // One block of a plucked 110 Hz note (-12 dBFS, decaying, struck again
    // every second) on both inputs, continued from block to block.
    void RenderBlock() {
        float left[kBlockFrames];
        float right[kBlockFrames];
        for (int i = 0; i < kBlockFrames; ++i, ++rendered) {
            const double t = static_cast<double>(rendered % 48000) / 48000.0;
            const double note = 0.25 * std::exp(-3.0 * t) * std::sin(2.0 * 3.14159265358979 * 110.0 * t);
            left[i] = right[i] = static_cast<float>(note);
        }
        float* channels[2] = {left, right};
        if (!controller->ProcessAudio(channels, channels, kBlockFrames)) return;
        for (int i = 0; i < kBlockFrames; ++i)
            if (!std::isfinite(left[i]) || !std::isfinite(right[i])) std::abort();
    }

    std::int64_t rendered = 0;
};

Harness* harness = nullptr;
std::filesystem::path* homeFolder = nullptr;

void RemoveHome() {
    std::error_code ec;
    std::filesystem::remove_all(*homeFolder, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A private HOME, so the store and the session log never touch a real user folder.
    std::string folder = (std::filesystem::temp_directory_path() / "qm-fuzz-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    homeFolder = new std::filesystem::path(folder);
    std::atexit(RemoveHome);
    ::setenv("HOME", folder.c_str(), 1);
    ::unsetenv("QUILLMOOR_RESOURCE_ROOT");
    harness = new Harness;
    harness->host.userDataPath = std::filesystem::path(folder) / ".config" / "Quillmoor Guitar";
    harness->Rebuild();
    return 0;
}

static void CheckDescriptorConfig(const std::string& text) {
    std::string error;
    const auto descriptor = raredazo::WasmEffect::ParseDescriptorConfig(text, &error);
    if (!descriptor) {
        if (error.empty()) std::abort();
        return;
    }
    const std::string written = raredazo::WasmEffect::SerializeDescriptorConfig(descriptor->entries);
    const auto again = raredazo::WasmEffect::ParseDescriptorConfig(written, &error);
    if (!again || raredazo::WasmEffect::SerializeDescriptorConfig(again->entries) != written) std::abort();
}

static void CheckModuleInspection(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("qm-fuzz-module-" + std::to_string(::getpid()) + ".wasm");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string error;
    if (!raredazo::WasmEffect::InspectModuleFile(path, &error) && error.empty()) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0 && data[0] == 0x05) {
        CheckDescriptorConfig(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
        return 0;
    }
    if (size > 0 && data[0] == 0x06) {
        CheckModuleInspection(data + 1, size - 1);
        return 0;
    }
    if (size > 0 && data[0] == 0x07) {
        const std::vector<std::uint8_t> bytes(data + 1, data + size);
        std::string error;
        try {
            const auto archive =
                raredazo::controller_detail::ParseFactoryPresetArchive("fuzz.quillmoor.presets", bytes, error);
            if (!archive && error.empty()) std::abort();
        } catch (const nlohmann::json::type_error&) {
        }
        return 0;
    }
    if (size > 0 && data[0] == 0x0a) {
        const std::vector<std::string> uris = raredazo::hosted::ParseLv2ManifestPluginUris(
            std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), "file:///lv2/fuzz.lv2/");
        for (std::size_t i = 0; i < uris.size(); ++i)
            if (uris[i].find(':') == std::string::npos || std::count(uris.begin(), uris.end(), uris[i]) != 1)
                std::abort();
        return 0;
    }
    if (size > 0 && (data[0] == 0x02 || data[0] == 0x03)) {
        const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
        if (data[0] == 0x02)
            CheckPresetDocument(text);
        else
            CheckCompositeDocument(text);
        return 0;
    }
    // Settings and documents grow with every input; start afresh now and then.
    if (++harness->inputs % 2000 == 0) harness->Rebuild();
    raredazo::PluginController& controller = *harness->controller;
    if (size > 0 && data[0] == 0x09) {
        const auto preset = raredazo::PresetStorage::DeserializeFromJson(
            std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
        if (preset && PlayedEffectCount(*preset) <= kMostPlayedEffects) {
            controller.ApplyPreset(*preset);
            for (int block = 0; block < kPlayedBlocks; ++block) harness->RenderBlock();
        }
        controller.OnIdle();
        harness->ForgetInput();
        return 0;
    }
    if (size > 0 && data[0] == 0x08) {
        for (std::size_t i = 1; i + 4 <= size && i < 1 + 4 * 64; i += 4)
            controller.EnqueueMidi({data[i], data[i + 1], data[i + 2], data[i + 3] % kBlockFrames});
        harness->RenderBlock();
        controller.OnIdle();
        harness->ForgetInput();
        return 0;
    }
    if (size > 0 && data[0] == 0x04) {
        controller.DeserializeState(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
        if (!nlohmann::json::parse(controller.SerializeState(), nullptr, false).is_object()) std::abort();
        harness->RenderBlock();
        controller.OnIdle();
        harness->ForgetInput();
        return 0;
    }
    if (size > 0 && data[0] == 0x01)
        controller.HandleUIMessage(BuildMessage(data + 1, size - 1));
    else
        controller.HandleUIMessage(std::string(reinterpret_cast<const char*>(data), size));
    harness->RenderBlock();
    controller.OnIdle();
    // Folder scans send from their own threads; the sent list is cleared after they end.
    while (controller.folderScanner->ActiveWorkers() != 0) std::this_thread::yield();
    harness->ForgetInput();
    return 0;
}
