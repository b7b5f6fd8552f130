// Analysis requests of the page: an effect type's response curve, its impulse
// exported as a library IR, the designed cabinet fitted to an IR and the
// alignment of two IRs. Message thread; private effect instances and fresh
// buffers only, no engine lock. Paths named by a request are read only by the
// IR readers (WAV, AIFF), so nothing else of a file reaches the page.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/effects/cabinets/IRCabEffect.h"
#include "engine/effects/cabinets/IRWav.h"
#include "engine/effects/cabinets/ImpulseLoadLog.h"
#include "engine/effects/cabinets/ImpulseResampler.h"
#include "engine/effects/cabinets/IrAlignment.h"
#include "engine/effects/cabinets/SimpleCabEffect.h"
#include "engine/effects/catalog/CabHarmonizerMidiCatalog.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/foundation/Wav.h"
#include "engine/graph/SignalGraph.h"
#include "engine/monitoring/EffectAnalysis.h"

namespace raredazo {

using nlohmann::json;

namespace {

// Taken when "points" is absent or is not an integer, so 100.5 or "200" also give this many.
constexpr std::int32_t kDefaultPoints = 160;
// About 171 ms at 48 kHz (8192 / 48000). The export and the level comparison in FittedLevelDb both
// render this length.
constexpr std::int32_t kImpulseLength = 8192;
constexpr float kExportCeiling = 0.999f;
// Alignment inputs are resampled to this rate, the Voicer is prepared for it, and an exported WAV
// is labelled with it. The label does not convert anything: the samples from RenderImpulse have to
// be at this rate already, or the file plays at the wrong pitch.
constexpr double kAnalysisRate = 48000.0;
// 60 ms at 48 kHz. A full preview is 2880 * 4 = 11520 bytes, which base64 turns into 15360
// characters.
constexpr std::size_t kWaveformPreview = 2880;

// Collects the numeric members of "params". A missing or malformed object gives an empty set, and
// strings, booleans and null are dropped without an error. Keys and ranges are not checked here,
// so what arrives is passed on as it is.
effect_analysis::ParamSet ParseParams(const json& message) {
    effect_analysis::ParamSet params;
    if (!message.is_object()) return params;
    const auto it = message.find("params");
    if (it == message.end() || !it->is_object()) return params;
    for (const auto& [key, value] : it->items())
        if (value.is_number()) params[key] = value.get<double>();
    return params;
}

// An impulse read for a fit or an alignment; a failure is logged with the file
// and, when the reader gave one, its reason, since the reply names neither.
bool ReadImpulseForAnalysis(const std::filesystem::path& path, IRWavData& data) {
    std::string why;
    if (irwav::LoadAudioFile(path, data, &why)) return true;
    LogImpulseLoad("[EffectAnalysis] ", "IR could not be read: ", path, why);
    return false;
}

// The mean power of a sound's response over the matching grid, smoothed as the
// fit's target is: every sixth of an octave from 70 Hz to 8 kHz weighs the
// same, as in a noise of equal power per octave over the guitar's range.
double GridPower(std::span<const float> samples, double rate, std::span<const double> grid) {
    const std::vector<double> db = SmoothedMagnitudeDb(samples, rate, grid, 1.0 / 6.0, 0.05);
    double sum = 0.0;
    // The average is taken over powers, not decibels, so loud bands dominate as they do in a real
    // signal: 0 dB and -10 dB average to (1 + 0.1) / 2 = 0.55, while averaging the decibels would
    // give -5 dB, or 0.32.
    for (const double value : db) sum += std::pow(10.0, value / 10.0);
    // An empty curve counts as no power, which FittedLevelDb treats as silence.
    return db.empty() ? 0.0 : sum / static_cast<double>(db.size());
}

// How much louder, in dB, the fitted designed cabinet plays than the impulse
// in an IR Cabinet at its defaults: the impulse cut to the Standard length and
// normalised to the energy 48000/rate per channel, as the IR Cabinet prepares
// it, so that the file's own level and rate do not count. Both are measured by
// GridPower; nothing when either is silent.
std::optional<double> FittedLevelDb(const IRWavData& data, const simple_cab::MatchResult& match,
                                    std::span<const double> grid) {
    const double rate = data.sampleRate;
    const std::size_t channels = data.channels;
    // The negated comparison also turns away a NaN rate. With at least one sample per channel,
    // frames below is 1 or more.
    if (!(rate > 0.0) || channels == 0 || data.samples.size() < channels) return std::nullopt;
    const std::size_t frames = data.samples.size() / channels;
    std::vector<std::vector<float>> played;
    // At most the first two channels are measured; further ones of a multichannel file do not
    // count.
    for (std::size_t c = 0; c < std::min<std::size_t>(channels, 2); ++c) {
        std::vector<float> channel(frames);
        for (std::size_t f = 0; f < frames; ++f) channel[f] = data.samples[f * channels + c];
        played.push_back(IRCabEffect::GetProcessedImpulse(channel, rate, IRQuality::Standard, rate));
    }
    // Channels can come back with different lengths. All are cut to the shortest before their
    // energy is summed, so energy and power cover the same frames.
    std::size_t length = played.front().size();
    for (const auto& channel : played) length = std::min(length, channel.size());
    double energy = 0.0;
    double impulsePower = 0.0;
    for (auto& channel : played) {
        channel.resize(length);
        for (const float x : channel) energy += static_cast<double>(x) * x;
        impulsePower += GridPower(channel, rate, grid);
    }
    energy /= static_cast<double>(played.size());
    impulsePower /= static_cast<double>(played.size());
    // Guards the division by energy below and the ratio at the end; a nearly silent impulse has no
    // meaningful level.
    if (!(energy > 1e-12) || !(impulsePower > 0.0)) return std::nullopt;
    // Applies the normalisation to the measured power instead of the samples, which is the same
    // because power scales with the square of the gain. At 96 kHz the wanted energy is 0.5; with a
    // measured energy of 2 the power is multiplied by 0.5 / 2 = 0.25.
    impulsePower *= 48000.0 / rate / energy;

    effect_analysis::ParamSet fitted;
    // The full parameter set goes in, including the level controls that the match reply leaves
    // out, so the result holds for the cabinet exactly as the fit describes it.
    for (std::size_t i = 0; i < simple_cab::kParamCount; ++i) fitted[simple_cab::kParams[i].key] = match.params[i];
    const auto cabinet = effect_analysis::RenderImpulse(simple_cab::kTypeId, fitted, kImpulseLength);
    if (!cabinet || cabinet->empty()) return std::nullopt;
    double cabinetPower = 0.0;
    for (const auto& channel : *cabinet) cabinetPower += GridPower(channel, effect_analysis::kSampleRate, grid);
    cabinetPower /= static_cast<double>(cabinet->size());
    if (!(cabinetPower > 0.0)) return std::nullopt;
    // A ratio of powers, hence 10 and not 20. Positive means that the cabinet is louder: 0.5
    // against 0.25 gives about +3 dB.
    return 10.0 * std::log10(cabinetPower / impulsePower);
}

// Packs the start of a signal as base64 of 32-bit floats, low byte first. Shifting the bits out
// keeps that order on any host: 1.0f is 0x3F800000 and becomes 00 00 80 3F. Nothing is scaled, and
// an empty signal gives an empty string.
std::string EncodeWaveform(const std::vector<float>& samples) {
    const std::size_t n = std::min(samples.size(), kWaveformPreview);
    std::vector<std::uint8_t> bytes(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &samples[i], 4);
        for (std::size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    return n == 0 ? std::string() : util::EncodeBase64(bytes);
}

using controller_detail::RoundTo;

// Reads the wanted number of curve points, at most 1024. The lower limit of 2 is applied here only
// to signed values; an unsigned 0 or 1 passes through and is raised by the caller.
std::int32_t ReadPoints(const json& message) {
    if (!message.is_object()) return kDefaultPoints;
    const auto it = message.find("points");
    if (it == message.end()) return kDefaultPoints;
    // Tested first because is_number_integer is true for unsigned values too. Read as signed, a
    // value of 2^63 or more would turn negative and clamp to 2 instead of 1024.
    if (it->is_number_unsigned())
        return static_cast<std::int32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1024));
    if (it->is_number_integer())
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 2, 1024));
    return kDefaultPoints;
}

// The error_code overload keeps a file system error, such as a denied folder, from throwing; the
// path then counts as missing.
bool FileExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// One IR made ready for the alignment. The gain is the factor that brings the mean energy of its
// channels to 1; it is sent beside the waveform and is not applied to mono.
struct AlignmentInput {
    std::vector<float> mono;
    double gain = 1.0;
};

}  // namespace

// Answers with the response curve of one effect type. A type without a curve is not an error: the
// reply then has "supported" false and carries neither frequencies nor magnitudes.
void PluginController::HandleGetEffectResponseRequest(const json& message) {
    const std::string effectType = json_read::TextOr(message, "effectType");
    const std::vector<double> frequencies = effect_analysis::LogFrequencies(std::max(ReadPoints(message), 2));
    const effect_analysis::ParamSet params = ParseParams(message);
    // The analysis uses the resolved type, while the reply repeats the name as the page sent it,
    // so that the page can match the two.
    const std::string resolved = EffectRegistry::Instance().Resolve(effectType);
    const auto magnitudes = effect_analysis::MagnitudeResponseDb(resolved, params, frequencies);

    json reply = {{"type", "effectResponse"},
                  {"requestId", json_read::TextOr(message, "requestId")},
                  {"effectType", effectType},
                  {"supported", magnitudes.has_value()}};
    if (magnitudes) {
        json rounded = json::array();
        for (const double value : *magnitudes) rounded.push_back(RoundTo(value, 100.0, 0.01));
        reply["frequencies"] = frequencies;
        reply["magnitudesDb"] = std::move(rounded);
    }
    SendMessageToUI(reply.dump());
}

// Renders the effect's impulse, encodes it as a WAV and stores it through
// SaveLocalLibraryResource. The outcome reaches the page as a save announcement or a save failure,
// each with the request's id.
void PluginController::HandleExportEffectAsIrRequest(const json& message) {
    const std::string requestId = json_read::TextOr(message, "requestId");
    const EffectRegistry& registry = EffectRegistry::Instance();
    const std::string type = registry.Resolve(json_read::TextOr(message, "effectType"));
    auto rendered = effect_analysis::RenderImpulse(type, ParseParams(message), kImpulseLength);
    if (!rendered) {
        AnnounceLocalResourceSaveFailure("This effect has no fixed response to capture as an IR", requestId);
        return;
    }

    float peak = 0.0f;
    for (const auto& channel : *rendered)
        for (const float sample : channel) peak = std::max(peak, std::abs(sample));
    // Only ever turns down, with one factor for all channels so that their balance stays: a peak
    // of 2 scales everything by 0.4995. A quieter response keeps its own level.
    if (peak > kExportCeiling) {
        const float scale = kExportCeiling / peak;
        for (auto& channel : *rendered)
            for (float& sample : channel) sample *= scale;
    }
    // Pointers into rendered, which must neither be resized nor destroyed before the WAV is
    // encoded.
    std::vector<const std::vector<float>*> channels;
    for (const auto& channel : *rendered) channels.push_back(&channel);
    const std::vector<std::uint8_t> wav = util::Encode16BitWav(channels, static_cast<int>(kAnalysisRate));

    const auto info = registry.GetTypeInfo(type);
    std::string name = json_read::TextOr(message, "name");
    if (name.empty()) name = (info ? info->name : std::string("Effect")) + " IR";

    // The first of "<name>", "<name> 2", "<name> 3", ... that no "ir" resource
    // holds, by name or by the file name an export under it would get.
    const std::vector<LibraryResource> resources = resourceLibrary.GetAllResources();
    const auto taken = [&](const std::string& candidate) {
        const std::string fileName = util::SanitizeFilename(candidate + ".wav");
        return std::any_of(resources.begin(), resources.end(), [&](const LibraryResource& resource) {
            return resource.type == "ir" &&
                   (resource.name == candidate || util::PathToUtf8(resource.filePath.filename()) == fileName);
        });
    };
    // Each try appends to the unchanged base, giving "Cab IR 2" and then "Cab IR 3", not "Cab IR 2
    // 3".
    const std::string base = name;
    for (int j = 2; taken(name); ++j) name = base + " " + std::to_string(j);

    const json document = {
        {"resourceType", "ir"},
        {"data", util::EncodeBase64(wav)},
        {"fileName", name + ".wav"},
        {"name", name},
        {"category", "cab"},
        {"description", "Exported from " + (info ? info->name : type)},
        {"tags", json::array({"exported"})},
    };
    std::string error;
    // Nothing of the export is announced or logged as done until this succeeds; on failure the
    // text left in error is what the page is shown.
    const auto saved = SaveLocalLibraryResource(document, error);
    if (!saved) {
        AnnounceLocalResourceSaveFailure(error, requestId);
        return;
    }
    AppendSessionLog("Exported " + type + " as IR " + saved->id);
    AnnounceSavedLocalResource(*saved, requestId);
}

// Fits the designed cabinet to a library IR: resolve the file, mix it to mono, take its smoothed
// curve on the matching grid and let MatchResponse search the parameters. Each way out sends one
// reply, with either "error" or the fitted "params".
void PluginController::HandleMatchSimpleCabToIrRequest(const json& message) {
    json reply = {{"type", "simpleCabIrMatch"}, {"requestId", json_read::TextOr(message, "requestId")}};
    const auto fail = [&](const char* text) {
        reply["error"] = text;
        SendMessageToUI(reply.dump());
    };
    ResourceRef ref;
    ref.resourceType = "ir";
    ref.resourceId = json_read::TextOr(message, "resourceId");
    if (ref.resourceId.empty()) return fail("No IR chosen");
    // Set before the file is touched, so that later errors still say which IR they concern.
    reply["resourceId"] = ref.resourceId;

    const auto path = ResolveResourceRef(ref);
    if (!path || path->empty() || !FileExists(*path)) return fail("The IR's file is missing");
    IRWavData data;
    if (!ReadImpulseForAnalysis(*path, data)) return fail("The IR could not be read");

    // The mean of all channels, frame by frame.
    std::vector<float> mono;
    // A channel count of 0 fits neither branch and leaves mono empty. For several channels the
    // integer division drops an incomplete last frame: 7 samples in 2 channels give 3 frames.
    const std::size_t channels = data.channels;
    if (channels == 1) {
        mono = data.samples;
    } else if (channels >= 2) {
        const std::size_t frames = data.samples.size() / channels;
        const float inverse = 1.0f / static_cast<float>(channels);
        mono.resize(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) sum += data.samples[f * channels + c];
            mono[f] = sum * inverse;
        }
    }
    const auto grid = simple_cab::MatchingGrid();
    // The smoothing arguments are the ones GridPower uses. They have to change together, or the
    // fit and the level comparison would judge different curves.
    const std::vector<double> target = SmoothedMagnitudeDb(mono, data.sampleRate, grid, 1.0 / 6.0, 0.05);
    if (target.empty()) return fail("The IR is empty");
    simple_cab::Voicer voicer;
    voicer.Prepare(kAnalysisRate);
    const simple_cab::MatchResult match = simple_cab::MatchResponse(target, voicer);
    // A negative error marks a fit that found nothing to match, and its params must not be sent.
    if (match.rmsErrorDb < 0.0) return fail("The IR is empty");

    json params = json::object();
    for (std::size_t i = 0; i < simple_cab::kParamCount; ++i) {
        const std::string key = simple_cab::kParams[i].key;
        // The level controls are the player's business, not the fit's.
        if (key == "speakerDrive" || key == "outputGain" || key == "autoLevel") continue;
        params[key] = match.params[i];
    }
    reply["params"] = std::move(params);
    reply["rmsErrorDb"] = RoundTo(match.rmsErrorDb, 100.0, 0.01);
    // The shape's error leaves the level out: the fitted cabinet's level against the impulse's.
    if (const auto level = FittedLevelDb(data, match, grid)) reply["levelDb"] = RoundTo(*level, 100.0, 0.01);
    SendMessageToUI(reply.dump());
}

// Loads one or two IRs and, when there are two, compares them at a common rate. With a single IR
// the reply holds just its waveform, gain and the sample rate, without alignment figures.
void PluginController::HandleAnalyzeIrAlignmentRequest(const json& message) {
    json reply = {{"type", "irAlignment"}, {"requestId", json_read::TextOr(message, "requestId")}};
    const auto fail = [&](const char* text) {
        reply["error"] = text;
        SendMessageToUI(reply.dump());
    };
    const json* refA = json_read::FindObject(message, "irA");
    const json* refB = json_read::FindObject(message, "irB");
    if (refA == nullptr && refB == nullptr) return fail("No IR to analyse");

    // Turns a reference into a mono signal at the analysis rate plus its gain. It gives nothing
    // for a file that is missing, unreadable or empty, or that fails to resample; the caller words
    // the error.
    const auto load = [&](const json& refJson) -> std::optional<AlignmentInput> {
        ResourceRef ref = DeserializeResourceRef(refJson);
        if (ref.resourceType.empty()) ref.resourceType = "ir";
        const auto path = ResolveResourceRef(ref);
        if (!path || path->empty() || !FileExists(*path)) return std::nullopt;
        IRWavData data;
        if (!ReadImpulseForAnalysis(*path, data) || data.samples.empty() || data.channels == 0) return std::nullopt;
        std::vector<float> left;
        std::vector<float> right;
        bool stereo = false;
        if (data.channels == 1) {
            left = std::move(data.samples);
        } else {
            // Left and right are the first two channels; any beyond them are skipped.
            const std::size_t channels = data.channels;
            const std::size_t frames = data.samples.size() / channels;
            stereo = true;
            left.resize(frames);
            right.resize(frames);
            for (std::size_t f = 0; f < frames; ++f) {
                left[f] = data.samples[f * channels];
                right[f] = data.samples[f * channels + 1];
            }
        }
        // A rate within 1 Hz counts as equal and skips the resampler. Otherwise the left and right
        // channels are converted separately, before the energy is measured.
        if (std::abs(data.sampleRate - kAnalysisRate) > 1.0) {
            if (!ResampleImpulseForConvolution(left, data.sampleRate, kAnalysisRate)) return std::nullopt;
            if (stereo && !ResampleImpulseForConvolution(right, data.sampleRate, kAnalysisRate)) return std::nullopt;
        }
        AlignmentInput input;
        double energy = 0.0;
        if (!stereo) {
            for (const float s : left) energy += static_cast<double>(s) * s;
            input.mono = std::move(left);
        } else {
            double sumLeft = 0.0;
            double sumRight = 0.0;
            for (const float s : left) sumLeft += static_cast<double>(s) * s;
            for (const float s : right) sumRight += static_cast<double>(s) * s;
            // The mean of the channel energies, not the energy of the mono mix. With left 1 and
            // right -1 the mix cancels to 0, but the energy is still 1 and the gain stays
            // sensible.
            energy = (sumLeft + sumRight) * 0.5;
            const std::size_t n = std::min(left.size(), right.size());
            input.mono.resize(n);
            for (std::size_t i = 0; i < n; ++i) input.mono[i] = (left[i] + right[i]) * 0.5f;
        }
        // Energy 4 gives a gain of 0.5. Near silence the gain stays 1, instead of growing without
        // bound or dividing by zero.
        input.gain = energy > 1e-12 ? 1.0 / std::sqrt(energy) : 1.0;
        return input;
    };
    std::optional<AlignmentInput> a;
    std::optional<AlignmentInput> b;
    if (refA != nullptr) a = load(*refA);
    if (refB != nullptr) b = load(*refB);
    // Asks about the reference as well, because an IR that was not requested is also empty here
    // and is no failure.
    if (refA != nullptr && !a) return fail("IR A could not be read");
    if (refB != nullptr && !b) return fail("IR B could not be read");

    const auto addSignal = [&](const AlignmentInput& input, const char* waveformKey, const char* gainKey) {
        reply[waveformKey] = EncodeWaveform(input.mono);
        reply[gainKey] = input.gain;
    };
    if (!a || !b) {
        reply["sampleRate"] = kAnalysisRate;
        if (a)
            addSignal(*a, "waveformA", "normalizeGainA");
        else
            addSignal(*b, "waveformB", "normalizeGainB");
        SendMessageToUI(reply.dump());
        return;
    }

    // Works on the mono signals without their gains, which the page receives separately.
    const ir_alignment::AlignmentResult result = ir_alignment::Analyse(a->mono, b->mono, kAnalysisRate, 10.0, 100.0);
    if (!result.valid) return fail("One of the IRs is silent");
    reply["sampleRate"] = kAnalysisRate;
    addSignal(*a, "waveformA", "normalizeGainA");
    addSignal(*b, "waveformB", "normalizeGainB");
    reply["alignedOffsetMs"] = result.alignedOffsetMs;
    reply["invertB"] = result.invertB;
    reply["match"] = result.match;
    reply["onsetAMs"] = result.onsetAMs;
    reply["onsetBMs"] = result.onsetBMs;
    reply["maxOffsetSamples"] = result.maxOffsetSamples;
    json byOffset = json::array();
    for (const double value : result.matchByOffset) byOffset.push_back(RoundTo(value, 1000.0, 0.001));
    reply["matchByOffset"] = std::move(byOffset);
    SendMessageToUI(reply.dump());
}

}  // namespace raredazo
