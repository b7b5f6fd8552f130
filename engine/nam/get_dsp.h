/*
 * Declares the route from a .nam file to a running model and the two points where it can be
 * extended. Loading fills a dspData record, whose architecture name picks a ConfigParser from the
 * registry; the ModelConfig it returns is combined with weights and ModelMetadata into a DSP. New
 * architectures join through ConfigParserHelper, and new file versions through an
 * IVersionSupportChecker.
 */
#pragma once

// Reading neural model files (.nam, JSON) into records, the file-version
// rules, the architecture registry and model creation.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/nam/dsp.h"

namespace nam {

struct Version {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// Both constants are parsed by ParseVersion during version checks, so they must keep the
// three-number form.
inline constexpr const char* EARLIEST_SUPPORTED_NAM_FILE_VERSION = "0.5.0";
inline constexpr const char* LATEST_FULLY_SUPPORTED_NAM_FILE_VERSION = "0.7.0";

// Support levels: 0 unsupported, 1 partially supported, 2 fully supported.
class IVersionSupportChecker {
public:
    virtual ~IVersionSupportChecker() = default;
    // Called with the checker registry locked, so it must not register a checker or query support
    // itself. Text it does not recognise should give 0.
    virtual int support(const std::string& version) const = 0;
};

// A model file, parsed.
struct dspData {
    std::string version;
    std::string architecture;
    nlohmann::json config;
    nlohmann::json metadata;
    // Moved out when the record is built directly without oversampling.
    std::vector<float> weights;
    // 0 or below means unknown, which also rules out oversampling.
    double expected_sample_rate = -1.0;
};

struct DSPLoadOptions {
    // Must be at least 1, or loading throws; 1 builds the plain model.
    int oversampleFactor = 1;
    int oversampleMode = 0;
    // Used only by the oversampled form.
    int numThreads = 1;
};

struct ModelMetadata {
    std::string version;
    double expected_sample_rate = -1.0;
    // Empty when the file gives no value, which leaves the model's own flag unset.
    std::optional<double> loudness;
    std::optional<double> input_level;
    std::optional<double> output_level;
};

using ConfigParser = std::function<std::unique_ptr<ModelConfig>(const nlohmann::json&, double)>;

// Maps architecture names to parsers. It takes no lock, so registration must not overlap a lookup
// on another thread.
class ConfigParserRegistry {
public:
    static ConfigParserRegistry& instance();
    void registerParser(const std::string& name, ConfigParser parser);
    std::unique_ptr<ModelConfig> parse(const std::string& name, const nlohmann::json& config, double sampleRate) const;
    bool has(const std::string& name) const { return mParsers.count(name) != 0; }

private:
    std::unordered_map<std::string, ConfigParser> mParsers;
};

struct ConfigParserHelper {
    ConfigParserHelper(const std::string& name, ConfigParser parser);
};

std::unique_ptr<ModelConfig> parse_model_config_json(const std::string& architecture, const nlohmann::json& config,
                                                     double sampleRate);
std::unique_ptr<DSP> create_dsp(std::unique_ptr<ModelConfig> config, std::vector<float> weights,
                                const ModelMetadata& metadata);

std::unique_ptr<DSP> get_dsp(const std::filesystem::path& path);
std::unique_ptr<DSP> get_dsp(const std::filesystem::path& path, const DSPLoadOptions& options);
// The overloads taking both a source and a record also fill that record, weights included, for the
// caller to keep.
std::unique_ptr<DSP> get_dsp(const std::filesystem::path& path, dspData& record);
std::unique_ptr<DSP> get_dsp(const std::filesystem::path& path, dspData& record, const DSPLoadOptions& options);
std::unique_ptr<DSP> get_dsp(const nlohmann::json& document);
std::unique_ptr<DSP> get_dsp(const nlohmann::json& document, const DSPLoadOptions& options);
std::unique_ptr<DSP> get_dsp(const nlohmann::json& document, dspData& record);
std::unique_ptr<DSP> get_dsp(const nlohmann::json& document, dspData& record, const DSPLoadOptions& options);
// Here the record is the input, and its weights may be gone afterwards.
std::unique_ptr<DSP> get_dsp(dspData& record);
std::unique_ptr<DSP> get_dsp(dspData& record, const DSPLoadOptions& options);

std::vector<float> GetWeights(const nlohmann::json& document);
double get_sample_rate_from_nam_file(const nlohmann::json& document);

// Throws on malformed, negative or out-of-range text.
Version ParseVersion(const std::string& version);
int is_version_supported(const std::string& version);
void verify_config_version(const std::string& version);
void register_version_support_checker(std::shared_ptr<IVersionSupportChecker> checker);

}  // namespace nam
