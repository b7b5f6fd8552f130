// The global pre-chain and post-chain settings, the older "setParameter" names
// for them, the input mode and the amplifier and cabinet switches.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

using nlohmann::json;

namespace {

// Limits in decibels for the paths of Kind::Gain, which are input.gain and output.gain.
// ConvertGlobalValue clamps to them, so a request for 30 is applied as 24.
constexpr double kMinGlobalGainDb = -120.0;
constexpr double kMaxGlobalGainDb = 24.0;

// Raises the JSON library's own type error, under the id it uses for a type mismatch, so a caller
// that catches json exceptions needs no extra case. A string given for a number reads "type must
// be number, but is string".
[[noreturn]] void ThrowType(const json& value, const char* wanted) {
    throw json::type_error::create(302, std::string("type must be ") + wanted + ", but is " + value.type_name(),
                                   &value);
}

// Integer and floating-point JSON numbers both pass, so 1 becomes 1.0. Booleans, strings and null
// raise the type error.
double AsNumber(const json& value) {
    if (!value.is_number()) ThrowType(value, "number");
    return value.get<double>();
}

bool AsBoolean(const json& value) {
    if (!value.is_boolean()) ThrowType(value, "boolean");
    return value.get<bool>();
}

// A value converted for its path; the mixer call then runs under the engine mutex.
struct GlobalSetting {
    // A row of kGlobalPaths reads just one of these fields, the one that fits its Kind. StereoLink
    // and Semitones also use number as a scratch value on the way to flag or integer.
    double number = 0.0;
    bool flag = false;
    int integer = 0;
};

// Selects how the JSON value is read, not which mixer call follows. StereoLink and Semitones
// accept a boolean or a number, Gain is a number with limits, and Number is passed on without a
// range check here.
enum class Kind { Number, Boolean, StereoLink, Semitones, Gain };

// One settable path. The kind and the function must agree: a Boolean row whose function read
// v.number would pass on the default 0.0 whatever the request said.
struct GlobalPath {
    std::string_view path;
    Kind kind;
    // A plain function pointer, which a lambda converts to only when it captures nothing. That
    // keeps the table constexpr, so a row can use only its two arguments.
    void (*apply)(MultiPresetMixer&, const GlobalSetting&);
};

// The one list of paths that can be set; a path without a row is ignored. EQ bands are numbered 0
// low, 1 low-mid, 2 high-mid and 3 high, and must stay the same across the gain, frequency and Q
// rows. Only bands 1 and 2 have a Q path.
constexpr GlobalPath kGlobalPaths[] = {
    {"gate.enabled", Kind::Boolean,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalGateEnabled(v.flag); }},
    {"gate.threshold", Kind::Number,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalGateThreshold(v.number); }},
    {"gate.attack", Kind::Number, [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalGateAttack(v.number); }},
    {"gate.hold", Kind::Number, [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalGateHold(v.number); }},
    {"gate.release", Kind::Number,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalGateRelease(v.number); }},
    {"gate.hysteresis", Kind::Number,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalGateHysteresis(v.number); }},
    {"gate.range", Kind::Number, [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalGateRange(v.number); }},
    {"gate.stereoLink", Kind::StereoLink,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalGateStereoLink(v.flag); }},
    {"transpose.enabled", Kind::Boolean,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalTransposeEnabled(v.flag); }},
    {"transpose.semitones", Kind::Semitones,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalTranspose(v.integer); }},
    {"eq.enabled", Kind::Boolean, [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalEQEnabled(v.flag); }},
    {"eq.lowGain", Kind::Number,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalEQBandGain(0, v.number); }},
    {"eq.lowMidGain", Kind::Number,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalEQBandGain(1, v.number); }},
    {"eq.highMidGain", Kind::Number,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalEQBandGain(2, v.number); }},
    {"eq.highGain", Kind::Number,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalEQBandGain(3, v.number); }},
    {"eq.lowFreq", Kind::Number,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalEQBandFrequency(0, v.number); }},
    {"eq.lowMidFreq", Kind::Number,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalEQBandFrequency(1, v.number); }},
    {"eq.highMidFreq", Kind::Number,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalEQBandFrequency(2, v.number); }},
    {"eq.highFreq", Kind::Number,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalEQBandFrequency(3, v.number); }},
    {"eq.lowMidQ", Kind::Number, [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalEQBandQ(1, v.number); }},
    {"eq.highMidQ", Kind::Number, [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalEQBandQ(2, v.number); }},
    {"doubler.enabled", Kind::Boolean,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalDoublerEnabled(v.flag); }},
    {"doubler.delay", Kind::Number,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalDoublerDelay(v.number); }},
    {"doubler.mix", Kind::Number, [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalDoublerMix(v.number); }},
    {"doubler.detune", Kind::Number,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalDoublerDetune(v.number); }},
    {"input.gain", Kind::Gain, [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalInputGain(v.number); }},
    {"output.gain", Kind::Gain, [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetGlobalOutputGain(v.number); }},
    {"limiter.enabled", Kind::Boolean,
     [](MultiPresetMixer& m, const GlobalSetting& v) { m.SetOutputLimiterEnabled(v.flag); }},
};

// How the plain number of an older request is reshaped before it is handed on. It is separate from
// Kind, because the older form carries only numbers, even for switches.
enum class LegacyKind { Number, Boolean, Integer };

struct LegacyName {
    std::string_view name;
    std::string_view path;
    LegacyKind kind;
};

// Each path here must also be spelled exactly so in kGlobalPaths, or the forwarded request finds
// no row and is dropped without a log line. Several names may share a path, as inputTrim and
// input_trim do.
constexpr LegacyName kLegacyNames[] = {
    {"inputTrim", "input.gain", LegacyKind::Number},
    {"input_trim", "input.gain", LegacyKind::Number},
    {"outputTrim", "output.gain", LegacyKind::Number},
    {"output_trim", "output.gain", LegacyKind::Number},
    {"gateEnabled", "gate.enabled", LegacyKind::Boolean},
    {"gate_enabled", "gate.enabled", LegacyKind::Boolean},
    {"gateThreshold", "gate.threshold", LegacyKind::Number},
    {"gate_threshold", "gate.threshold", LegacyKind::Number},
    {"transpose", "transpose.semitones", LegacyKind::Integer},
    {"doublerEnabled", "doubler.enabled", LegacyKind::Boolean},
    {"doublerDelay", "doubler.delay", LegacyKind::Number},
    {"eqEnabled", "eq.enabled", LegacyKind::Boolean},
    {"eqLowGain", "eq.lowGain", LegacyKind::Number},
    {"eqLowFreq", "eq.lowFreq", LegacyKind::Number},
    {"eqLowMidGain", "eq.lowMidGain", LegacyKind::Number},
    {"eqLowMidFreq", "eq.lowMidFreq", LegacyKind::Number},
    {"eqLowMidQ", "eq.lowMidQ", LegacyKind::Number},
    {"eqHighMidGain", "eq.highMidGain", LegacyKind::Number},
    {"eqHighMidFreq", "eq.highMidFreq", LegacyKind::Number},
    {"eqHighMidQ", "eq.highMidQ", LegacyKind::Number},
    {"eqHighGain", "eq.highGain", LegacyKind::Number},
    {"eqHighFreq", "eq.highFreq", LegacyKind::Number},
};

// The value for the path's kind; a value of the wrong JSON type raises the
// JSON library's type error; a non-finite number gives nothing.
std::optional<GlobalSetting> ConvertGlobalValue(Kind kind, const json& value) {
    // Starts from the defaults, so fields that the kind does not set hold 0.0, false and 0.
    GlobalSetting setting;
    switch (kind) {
        case Kind::Boolean:
            setting.flag = AsBoolean(value);
            return setting;
        case Kind::StereoLink:
            if (value.is_boolean()) {
                setting.flag = value.get<bool>();
                return setting;
            }
            setting.number = AsNumber(value);
            if (!std::isfinite(setting.number)) return std::nullopt;
            // A numeric control works as a switch with its threshold included: 0.5 gives true and
            // 0.49 gives false.
            setting.flag = setting.number >= 0.5;
            return setting;
        case Kind::Semitones:
            if (value.is_boolean()) {
                setting.integer = value.get<bool>() ? 1 : 0;
                return setting;
            }
            // Fractions are dropped, not rounded: 2.9 gives 2 and -2.9 gives -2. The limits of one
            // million are applied while the value is still a double, since converting a double
            // outside the int range is undefined behaviour. The finite test comes first because
            // clamping does not remove a NaN.
            setting.number = AsNumber(value);
            if (!std::isfinite(setting.number)) return std::nullopt;
            // Cut toward zero; anything past the int range is clamped by the mixer anyway.
            setting.integer = static_cast<int>(std::clamp(std::trunc(setting.number), -1.0e6, 1.0e6));
            return setting;
        case Kind::Gain:
            setting.number = AsNumber(value);
            if (!std::isfinite(setting.number)) return std::nullopt;
            // For example, -200 becomes -120 and 30 becomes 24, while -6 is unchanged.
            setting.number = std::clamp(setting.number, kMinGlobalGainDb, kMaxGlobalGainDb);
            return setting;
        case Kind::Number:
            setting.number = AsNumber(value);
            if (!std::isfinite(setting.number)) return std::nullopt;
            return setting;
    }
    // Every Kind listed above returns inside the switch, so this line serves only a value outside
    // the enumeration. A new Kind without a case would end here and be logged as non-finite.
    return std::nullopt;
}

}  // namespace

// Finds the row, converts the value, applies it under the engine mutex and then does the follow-up
// work with the mutex released. A path without a row returns silently. A value of the wrong type
// leaves as an exception before the mixer is touched, so the old setting stays.
void PluginController::HandleSetGlobalChainParamRequest(const json& request) {
    const std::string path = json_read::CheckedTextOr(request, "path", "");
    // A const json object may not be indexed with a key it lacks, hence the test. A missing value
    // becomes null, which every Kind refuses with the type error.
    const json value = request.contains("value") ? request["value"] : json();
    const auto row = std::find_if(std::begin(kGlobalPaths), std::end(kGlobalPaths),
                                  [&](const GlobalPath& p) { return p.path == path; });
    if (row == std::end(kGlobalPaths)) return;
    // Converted before the engine mutex is taken, so a refused value never holds it.
    const std::optional<GlobalSetting> setting = ConvertGlobalValue(row->kind, value);
    if (!setting) {
        AppendSessionLog("Ignoring setGlobalChainParam with a non-finite value: " + path);
        return;
    }
    {
        std::lock_guard lock(engineMutex);
        row->apply(mixer, *setting);
    }
    // The limiter switch takes effect in the mixer but is not written to the app settings from
    // here, unlike the other paths.
    if (path == "limiter.enabled") return;
    // Both transpose paths, the switch and the semitones, refresh the latency reported to the
    // host. This comes after the mixer call so that the new setting is already in place.
    if (path.starts_with("transpose.")) UpdateHostLatency();
    PersistGlobalFxSettingsToAppSettings();
}

// Translates an older name and forwards it, so locking, limits, latency and saving stay in
// HandleSetGlobalChainParamRequest. For example, "eqLowGain" with 3 becomes path "eq.lowGain" with
// 3.
void PluginController::HandleSetParameterRequest(const json& request) {
    const std::string name = json_read::CheckedTextOr(request, "name", "");
    const auto row = std::find_if(std::begin(kLegacyNames), std::end(kLegacyNames),
                                  [&](const LegacyName& l) { return l.name == name; });
    if (row == std::end(kLegacyNames)) {
        AppendSessionLog("Ignoring setParameter for unknown parameter: " + name);
        return;
    }
    const auto value = request.find("value");
    // Stricter than the newer request: a JSON boolean is refused here even for a switch, so
    // callers send 1 or 0.
    if (value == request.end() || !value->is_number()) {
        AppendSessionLog("Ignoring setParameter without a numeric value: " + name);
        return;
    }
    const double number = value->get<double>();
    json converted;
    switch (row->kind) {
        case LegacyKind::Boolean:
            // Strictly above one half, so 0.5 is off and 1 is on. The target rows take a real JSON
            // boolean, so the number cannot be forwarded as it is.
            converted = number > 0.5;
            break;
        case LegacyKind::Integer:
            // Rounds halves away from zero, so 2.5 semitones becomes 3 and the later cut toward
            // zero changes nothing. Sent by the newer request, 2.5 would become 2. A non-finite
            // number goes on unchanged, so that ConvertGlobalValue refuses it and the refusal is
            // logged.
            converted = std::isfinite(number) ? std::round(number) : number;
            break;
        case LegacyKind::Number:
            converted = number;
            break;
    }
    // The nested pairs build a JSON object, because each inner list is a string followed by a
    // value.
    HandleSetGlobalChainParamRequest({{"path", std::string(row->path)}, {"value", converted}});
}

// Accepts a named mode, or the separate older members when the name is missing or unknown. Staging
// comes before the engine mutex is taken, and the deferred rebuilds and the reply to the page come
// after it is released.
void PluginController::HandleSetInputModeRequest(const json& request) {
    const auto modeMember = request.find("mode");
    const std::string mode =
        modeMember != request.end() && modeMember->is_string() ? modeMember->get<std::string>() : std::string();
    const auto dualMonoMember = request.find("dualMono");
    if (mode == "dualMono" ||
        (dualMonoMember != request.end() && dualMonoMember->is_boolean() && dualMonoMember->get<bool>()))
        mixer.StageDualMono();
    {
        std::lock_guard lock(engineMutex);
        // A named mode sets both switches, so nothing is left over from the mode before. Channel 0
        // is the first input, 1 the second and 2 their sum. The stereo modes below leave the
        // stored channel alone.
        if (mode == "mono1" || mode == "mono2" || mode == "monoSum") {
            mixer.SetMonoMode(true);
            mixer.SetDualMono(false);
            mixer.SetInputChannel(mode == "mono1" ? 0 : mode == "mono2" ? 1 : 2);
        } else if (mode == "stereo" || mode == "dualMono") {
            mixer.SetMonoMode(false);
            mixer.SetDualMono(mode == "dualMono");
        } else {
            // Without a known mode name, only the members that are present with a usable type are
            // applied, and the rest of the input state stays. In each pair the newer key wins, and
            // the older one is read only if the newer is missing or of the wrong type.
            auto member = [&](const char* key) { return json_read::FindMember(request, key); };
            if (const json* mono = member("monoMode"); mono != nullptr && mono->is_boolean())
                mixer.SetMonoMode(mono->get<bool>());
            else if (const json* legacy = member("mono"); legacy != nullptr && legacy->is_boolean())
                mixer.SetMonoMode(legacy->get<bool>());
            auto channelOf = [](const json* value) -> std::optional<int> {
                if (value == nullptr || !value->is_number_integer()) return std::nullopt;
                // Unsigned values are tested first because is_number_integer is true for them too.
                // Read as signed, 18446744073709551615 would become -1 and be clamped to channel
                // 0; here it gives 2. Signed values are clamped on both sides, so -3 gives 0.
                if (value->is_number_unsigned())
                    return static_cast<int>(std::min<std::uint64_t>(value->get<std::uint64_t>(), 2));
                return static_cast<int>(std::clamp<std::int64_t>(value->get<std::int64_t>(), 0, 2));
            };
            if (const auto channel = channelOf(member("inputChannel")))
                mixer.SetInputChannel(*channel);
            else if (const auto legacy = channelOf(member("channel")))
                mixer.SetInputChannel(*legacy);
            if (const json* dual = member("dualMono"); dual != nullptr && dual->is_boolean())
                mixer.SetDualMono(dual->get<bool>());
        }
    }
    ApplyDeferredNodeRebuilds();
    SendInputModeToUI();
}

// Reports the requested mode as "mode" and the one the mixer is running as "effectiveMode"; the
// two can differ. The values are copied under a single lock so that they belong together, and the
// message is built and sent after the lock is released.
void PluginController::SendInputModeToUI() {
    bool monoMode = false, dualMono = false, hostControlled = false;
    int inputChannel = 0, inputs = 0, outputs = 0, shared = 0;
    MultiPresetMixer::InputMode effective = MultiPresetMixer::InputMode::Stereo;
    {
        std::lock_guard lock(engineMutex);
        monoMode = mixer.IsMonoMode();
        dualMono = mixer.IsDualMonoRequested();
        inputChannel = mixer.GetInputChannel();
        effective = mixer.GetInputMode();
        hostControlled = mixer.IsHostControlledInput();
        inputs = mixer.GetInputChannelCount();
        outputs = mixer.GetOutputChannelCount();
        shared = mixer.CountDualMonoSharedNodes();
    }
    // Mono wins over a dual mono request. Within mono, a channel other than 1 or 2 is named
    // "mono1", the reverse of the mapping in HandleSetInputModeRequest.
    const char* modeName = monoMode ? (inputChannel == 1   ? "mono2"
                                       : inputChannel == 2 ? "monoSum"
                                                           : "mono1")
                                    : (dualMono ? "dualMono" : "stereo");
    const char* effectiveName = effective == MultiPresetMixer::InputMode::Mono       ? "mono"
                                : effective == MultiPresetMixer::InputMode::DualMono ? "dualMono"
                                                                                     : "stereo";
    SendMessageToUI(json{
        {"type", "inputModeChanged"},
        {"dualMono", dualMono},
        {"dualMonoShared", static_cast<unsigned>(std::max(shared, 0))},
        {"effectiveMode", effectiveName},
        {"hostControlled", hostControlled},
        {"inputChannel", inputChannel},
        {"inputChannels", inputs},
        {"mode", modeName},
        {"monoMode", monoMode},
        {"outputChannels",
         outputs}}.dump());
}

// Answers from the request alone: the mixer is neither read nor changed here. True is passed as
// the fallback for both flags.
void PluginController::HandleSetAmpCabStateRequest(const json& request) {
    const bool amp = json_read::CheckedBoolOr(request, "ampEnabled", true);
    const bool cab = json_read::CheckedBoolOr(request, "cabEnabled", true);
    SendMessageToUI(json{{"type", "ampCabStateChanged"}, {"ampEnabled", amp}, {"cabEnabled", cab}}.dump());
}

}  // namespace raredazo
