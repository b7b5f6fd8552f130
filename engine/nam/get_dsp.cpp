/*
 * Turns a model file into a prewarmed DSP. A path is parsed to JSON; the JSON is checked for depth
 * and version and unpacked into a dspData record; the record's architecture name then selects the
 * registered parser whose ModelConfig builds the model from the weights. The shorter get_dsp
 * overloads only supply a scratch record or default options and pass the call on. Two process-wide
 * registries, for version checkers and for config parsers, outlive the calls, and a per-thread
 * counter limits models built inside models. Parsers must be registered before a record is loaded,
 * and bad input is reported by exceptions.
 */
#include "engine/nam/get_dsp.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "engine/nam/NAMFactoryForce.h"
#include "engine/nam/limits.h"
#include "engine/nam/polyphase.h"

namespace nam {

namespace {

// ---------------------------------------------------------------- versions

// The whole text is three runs of decimal digits joined by two points. Checked
// by hand: the standard library's regular expressions recurse per character
// and a long text from a file could exhaust the stack.
bool MatchesVersionPattern(const std::string& text) {
    int runs = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        // An empty run covers empty text, a leading or trailing point, two points in a row and any
        // sign or space.
        if (i == start) {
            return false;
        }
        ++runs;
        if (i == text.size()) {
            return runs == 3;
        }
        if (text[i] != '.' || runs == 3) {
            return false;
        }
        ++i;
    }
}

// The built-in rule, measured against the two version constants in the header.
class CoreVersionSupportChecker : public IVersionSupportChecker {
public:
    int support(const std::string& text) const override {
        // The strict pattern comes first because ParseVersion is looser and throws on malformed
        // text, while a checker should answer 0. A component too large for int still passes the
        // pattern and makes ParseVersion throw.
        if (!MatchesVersionPattern(text)) {
            return 0;
        }
        const Version v = ParseVersion(text);
        const Version latest = ParseVersion(LATEST_FULLY_SUPPORTED_NAM_FILE_VERSION);
        const Version earliest = ParseVersion(EARLIEST_SUPPORTED_NAM_FILE_VERSION);
        const auto below = [](const Version& a, const Version& b) {
            if (a.major != b.major) {
                return a.major < b.major;
            }
            if (a.minor != b.minor) {
                return a.minor < b.minor;
            }
            return a.patch < b.patch;
        };
        // Ordered by major, then minor, then patch, so 0.4.9 is below 0.5.0 and unsupported.
        if (below(v, earliest)) {
            return 0;
        }
        // A newer major or minor is refused outright: with 0.7.0 as the latest, both 0.8.0 and
        // 1.0.0 give 0.
        if (v.major > latest.major || v.minor > latest.minor) {
            return 0;
        }
        // Within the latest minor only the patch decides: 0.7.0 gives 2 and 0.7.1 gives 1.
        if (v.major == latest.major && v.minor == latest.minor) {
            return v.patch <= latest.patch ? 2 : 1;
        }
        // What is left lies between the earliest version and the latest minor, for example 0.6.12,
        // whatever its patch.
        return 2;
    }
};

// Guards the checker list below for both reading and adding.
std::mutex version_support_registry_mutex;

// A function-local static is built on first use, so checkers can be registered from static
// initialisers in other source files. It starts with the core checker and nothing here removes
// entries. Callers must hold the mutex while they use the returned reference.
std::vector<std::shared_ptr<const IVersionSupportChecker>>& version_support_registry() {
    static std::vector<std::shared_ptr<const IVersionSupportChecker>> registry{
        std::make_shared<CoreVersionSupportChecker>()};
    return registry;
}

// Converts one component; whole is used just for the error text, escaped because it comes from a
// file. strtol skips leading spaces, takes a sign and stops at the first non-digit, so "3.4" or
// "3rc" reads as 3.
int ParseComponent(const std::string& component, const std::string& whole) {
    const std::string shown = limits::EscapeForMessage(whole);
    const char* begin = component.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise look like a failure here.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    // No digits were consumed, as with the empty middle part of "1..2".
    if (end == begin) {
        throw std::invalid_argument("Invalid version string: " + shown);
    }
    // ERANGE covers values beyond long; the INT limits matter where long is wider than int and the
    // cast would change the value.
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        throw std::out_of_range("Version string out of range: " + shown);
    }
    return static_cast<int>(value);
}

// ---------------------------------------------------------------- nesting

// Models built while another is being built (condition models, submodels).
thread_local int tNestingDepth = 0;

// Counts one level for as long as it lives. The document overload of get_dsp holds one through the
// whole build, so a parser or create() that loads a submodel through it on the same thread goes
// one level deeper. Loads on other threads have their own count.
class NestingGuard {
public:
    NestingGuard() {
        // Throws before the increment: the destructor does not run for an object whose constructor
        // threw, so the count stays balanced.
        if (tNestingDepth >= limits::kMaxNestingDepth) {
            throw std::runtime_error("Model file nests models deeper than " + std::to_string(limits::kMaxNestingDepth) +
                                     " levels");
        }
        ++tNestingDepth;
    }
    ~NestingGuard() { --tNestingDepth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

// Copying and printing JSON recurse, so a document nested without bound could
// exhaust the stack; refuse one before anything copies it. Walks iteratively.
void CheckJsonDepth(const nlohmann::json& document) {
    if (raredazo::json_read::ValueNestsDeeperThan(document, limits::kMaxJsonDepth)) {
        throw std::runtime_error("Model file nests JSON deeper than " + std::to_string(limits::kMaxJsonDepth) +
                                 " levels");
    }
}

}  // namespace

// Splits at the first two points; anything after them belongs to the patch. For "0.5.0" the points
// are at 1 and 3, giving substr(0, 1), substr(2, 1) and substr(4), that is 0, 5 and 0. Looser than
// MatchesVersionPattern, so success here does not mean the version is supported.
Version ParseVersion(const std::string& version) {
    const auto first = version.find('.');
    const auto second = first == std::string::npos ? std::string::npos : version.find('.', first + 1);
    if (second == std::string::npos) {
        throw std::invalid_argument("Invalid version string: " + limits::EscapeForMessage(version));
    }
    std::string patch = version.substr(second + 1);
    // Keeps just the first line of the patch text.
    if (const auto lf = patch.find('\n'); lf != std::string::npos) {
        patch.resize(lf);
    }
    Version v;
    v.major = ParseComponent(version.substr(0, first), version);
    v.minor = ParseComponent(version.substr(first + 1, second - first - 1), version);
    v.patch = ParseComponent(patch, version);
    // Needed because strtol accepts a minus sign.
    if (v.major < 0 || v.minor < 0 || v.patch < 0) {
        throw std::invalid_argument("Negative version component: " + limits::EscapeForMessage(version));
    }
    return v;
}

// The highest level from the registered checkers wins, so an added checker can widen support but
// cannot withdraw it. The checkers run with the mutex held, so support() must not call this
// function or register another checker: the mutex is not recursive.
int is_version_supported(const std::string& version) {
    std::lock_guard<std::mutex> lock(version_support_registry_mutex);
    int level = 0;
    for (const auto& checker : version_support_registry()) {
        level = std::max(level, checker->support(version));
    }
    return level;
}

// Level 0 stops the load with an exception, while level 1 prints a notice and lets it go on.
void verify_config_version(const std::string& version) {
    const int level = is_version_supported(version);
    if (level == 0) {
        throw std::runtime_error("Model config is an unsupported version " + limits::EscapeForMessage(version) + ".");
    }
    if (level == 1) {
        std::cerr << "Model config is a partially-supported version " << version << ". Continuing with partial support."
                  << std::endl;
    }
}

void register_version_support_checker(std::shared_ptr<IVersionSupportChecker> checker) {
    // Refused here because is_version_supported calls through each entry without a null test.
    if (!checker) {
        throw std::invalid_argument("version support checker cannot be null");
    }
    std::lock_guard<std::mutex> lock(version_support_registry_mutex);
    version_support_registry().push_back(std::move(checker));
}

// ---------------------------------------------------------------- registry

ConfigParserRegistry& ConfigParserRegistry::instance() {
    // Built on first use, so a ConfigParserHelper constructed during static initialisation finds
    // it ready whatever the order of source files.
    static ConfigParserRegistry registry;
    return registry;
}

void ConfigParserRegistry::registerParser(const std::string& name, ConfigParser parser) {
    // A second parser under the same name is an error; emplace alone would silently keep the
    // first.
    if (mParsers.count(name) != 0) {
        throw std::runtime_error("Config parser already registered for: " + name);
    }
    mParsers.emplace(name, std::move(parser));
}

std::unique_ptr<ModelConfig> ConfigParserRegistry::parse(const std::string& name, const nlohmann::json& config,
                                                         double sampleRate) const {
    const auto it = mParsers.find(name);
    if (it == mParsers.end()) {
        throw std::runtime_error("No config parser registered for architecture: " + limits::EscapeForMessage(name));
    }
    return it->second(config, sampleRate);
}

// Registration is the constructor's whole effect; the object holds nothing and can be discarded
// afterwards. A duplicate name throws from here.
ConfigParserHelper::ConfigParserHelper(const std::string& name, ConfigParser parser) {
    ConfigParserRegistry::instance().registerParser(name, std::move(parser));
}

std::unique_ptr<ModelConfig> parse_model_config_json(const std::string& architecture, const nlohmann::json& config,
                                                     double sampleRate) {
    return ConfigParserRegistry::instance().parse(architecture, config, sampleRate);
}

// ---------------------------------------------------------------- creation

std::unique_ptr<DSP> create_dsp(std::unique_ptr<ModelConfig> config, std::vector<float> weights,
                                const ModelMetadata& metadata) {
    // Takes over the config and the weights. A sample rate of 0 or below, meaning unknown, is
    // passed on unchanged.
    std::unique_ptr<DSP> model = config->create(std::move(weights), metadata.expected_sample_rate);
    // Absent values are not set at all, so HasLoudness() and its level counterparts stay false
    // rather than reporting a made-up number.
    if (metadata.loudness) {
        model->SetLoudness(*metadata.loudness);
    }
    if (metadata.input_level) {
        model->SetInputLevel(*metadata.input_level);
    }
    if (metadata.output_level) {
        model->SetOutputLevel(*metadata.output_level);
    }
    // Run last, so that the caller receives a model already warmed up, with its levels in place.
    model->prewarm();
    return model;
}

// The stage that builds the model. The record is not const because the plain path moves its
// weights out; a caller that still needs them must pass a copy.
std::unique_ptr<DSP> get_dsp(dspData& record, const DSPLoadOptions& options) {
    if (options.oversampleFactor < 1) {
        throw std::invalid_argument("DSPLoadOptions::oversampleFactor must be >= 1.");
    }
    // Comes before the first parser lookup, which throws for an architecture that is not
    // registered.
    factory::ForceFactoryRegistration();
    verify_config_version(record.version);

    ModelMetadata metadata;
    metadata.version = record.version;
    metadata.expected_sample_rate = record.expected_sample_rate;
    // A file without metadata leaves a null value here, and the three optionals then stay empty.
    if (record.metadata.is_object()) {
        const auto read = [&](const char* key, std::optional<double>& into) {
            const auto it = record.metadata.find(key);
            // An absent key and an explicit null both mean not given; a value of another kind,
            // such as a string, throws the JSON library's type error.
            if (it != record.metadata.end() && !it->is_null()) {
                into = it->get<double>();
            }
        };
        read("loudness", metadata.loudness);
        read("input_level_dbu", metadata.input_level);
        read("output_level_dbu", metadata.output_level);
    }

    // The oversampled form: independent copies of the model run on
    // interleaved phases of a signal at a multiple of the file's rate.
    if (options.oversampleFactor >= 2 && record.expected_sample_rate > 0.0 && options.oversampleMode != 1 &&
        (record.architecture == "WaveNet" || record.architecture == "SlimmableContainer")) {
        std::vector<std::unique_ptr<DSP>> phases;
        for (int p = 0; p < options.oversampleFactor; ++p) {
            // Parsed anew for each phase because create_dsp consumes its config. The weights are
            // copied for the same reason, so memory grows with the factor.
            auto phaseConfig = parse_model_config_json(record.architecture, record.config, record.expected_sample_rate);
            phases.push_back(create_dsp(std::move(phaseConfig), record.weights, metadata));
        }
        // With a factor of 2 and a 48000 Hz file, two phases are joined under a rate of 96000 Hz.
        return std::make_unique<PolyphaseOversampledDSP>(
            std::move(phases), options.oversampleFactor * record.expected_sample_rate, options.numThreads);
    }
    auto config = parse_model_config_json(record.architecture, record.config, record.expected_sample_rate);
    return create_dsp(std::move(config), std::move(record.weights), metadata);
}

std::unique_ptr<DSP> get_dsp(dspData& record) {
    return get_dsp(record, DSPLoadOptions{});
}

// ---------------------------------------------------------------- documents

std::vector<float> GetWeights(const nlohmann::json& document) {
    const auto it = document.find("weights");
    if (it == document.end()) {
        throw std::runtime_error("Corrupted model file is missing weights.");
    }
    return it->get<std::vector<float>>();
}

double get_sample_rate_from_nam_file(const nlohmann::json& document) {
    const auto it = document.find("sample_rate");
    // An absent rate becomes -1, the same default that the record and the metadata use for
    // unknown.
    if (it == document.end()) {
        return -1.0;
    }
    const double rate = it->get<double>();
    // A rate of 0 or below says that the rate is unknown, as an absent one
    // does; it is kept as declared. Any other rate outside the range is
    // refused, NaN too (it fails both comparisons).
    if (rate <= 0.0) {
        return rate;
    }
    if (!(rate >= limits::kMinSampleRate && rate <= limits::kMaxSampleRate)) {
        char text[96];
        std::snprintf(text, sizeof text, "Model sample rate %g Hz is outside %s", rate,
                      raredazo::util::kFileSampleRateRange);
        throw std::invalid_argument(text);
    }
    return rate;
}

// Checks and unpacks a document. The version is verified before the other fields are read, so an
// unsupported file reports its version rather than a missing field. The caller's record is
// untouched until the version, required keys and weights have been read; a later failure, such as
// a bad sample rate, leaves it partly filled.
std::unique_ptr<DSP> get_dsp(const nlohmann::json& document, dspData& record, const DSPLoadOptions& options) {
    NestingGuard nesting;
    CheckJsonDepth(document);
    const std::string version = document.at("version").get<std::string>();
    verify_config_version(version);
    const auto& architecture = document.at("architecture");
    const auto& config = document.at("config");
    std::vector<float> weights = GetWeights(document);

    record.version = version;
    record.architecture = architecture.get<std::string>();
    record.config = config;
    const auto metadata = document.find("metadata");
    record.metadata = metadata == document.end() ? nlohmann::json() : *metadata;
    record.weights = std::move(weights);
    record.expected_sample_rate = get_sample_rate_from_nam_file(document);

    // The record overload moves the weights out of its argument, so it gets a copy and the
    // caller's record stays complete.
    dspData copy = record;
    return get_dsp(copy, options);
}

std::unique_ptr<DSP> get_dsp(const nlohmann::json& document, dspData& record) {
    return get_dsp(document, record, DSPLoadOptions{});
}

std::unique_ptr<DSP> get_dsp(const nlohmann::json& document, const DSPLoadOptions& options) {
    dspData record;
    return get_dsp(document, record, options);
}

std::unique_ptr<DSP> get_dsp(const nlohmann::json& document) {
    return get_dsp(document, DSPLoadOptions{});
}

// ---------------------------------------------------------------- files

std::unique_ptr<DSP> get_dsp(const std::filesystem::path& path, dspData& record, const DSPLoadOptions& options) {
    std::error_code error;
    // The error_code form does not throw; a path that cannot be examined is reported like a
    // missing one.
    if (!std::filesystem::exists(path, error)) {
        throw std::runtime_error("Config file doesn't exist!\n");
    }
    std::ifstream stream(path);
    // The stream reader stops after the first complete value; text after it is not read.
    nlohmann::json document;
    // Malformed JSON throws the library's parse error, and so does a file that exists but cannot
    // be opened, since it reads as empty.
    stream >> document;
    return get_dsp(document, record, options);
}

std::unique_ptr<DSP> get_dsp(const std::filesystem::path& path, dspData& record) {
    return get_dsp(path, record, DSPLoadOptions{});
}

std::unique_ptr<DSP> get_dsp(const std::filesystem::path& path, const DSPLoadOptions& options) {
    dspData record;
    return get_dsp(path, record, options);
}

std::unique_ptr<DSP> get_dsp(const std::filesystem::path& path) {
    return get_dsp(path, DSPLoadOptions{});
}

}  // namespace nam
