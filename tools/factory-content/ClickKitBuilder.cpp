#include "tools/factory-content/ClickKitBuilder.h"

#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/Wav.h"

namespace quillmoor::factory_content {

namespace {

namespace fs = std::filesystem;

// A struck wooden block rings in a few inharmonic partials that die away in
// tens of milliseconds, the higher ones first; the strike itself adds a
// burst of noise of a millisecond or two. Each click is that sum.
struct Partial {
    double hz;
    double amplitude;
    double decaySeconds;  // time for the partial to fall by 1/e
};

struct Recipe {
    const char* manifestKey;  // the kit description's key that names the file
    const char* fileName;
    std::array<Partial, 3> partials;
    double noiseLevel;
    double noiseDecaySeconds;
    double lengthSeconds;
    double peak;  // of the written sample
    std::uint32_t noiseSeed;
};

// The low click marks the ordinary beats, the high one the accents; the
// subdivision click is shorter and softer, so that it sits under the beats.
// clang-format off
constexpr Recipe kRecipes[] = {
    // manifest key, file, partials {Hz, amplitude, decay}, noise level and decay, length, peak, noise seed
    {"lowPath", "Low.wav", {{{1420.0, 1.0, 0.020}, {3310.0, 0.35, 0.007}, {5630.0, 0.10, 0.0035}}},
     0.25, 0.0015, 0.110, 0.891, 0x2545f491u},
    {"highPath", "High.wav", {{{2350.0, 1.0, 0.016}, {5460.0, 0.40, 0.006}, {8890.0, 0.12, 0.003}}},
     0.30, 0.0012, 0.090, 0.891, 0x9e3779b9u},
    {"subPath", "Sub.wav", {{{1880.0, 1.0, 0.010}, {4390.0, 0.30, 0.004}, {7310.0, 0.08, 0.002}}},
     0.20, 0.0010, 0.060, 0.708, 0x85ebca6bu},
};
// clang-format on

constexpr const char* kKitFolder = "metronome/kit1/";
// A 0.3 ms rise keeps the noise from starting with a step; an 8 ms fall
// brings the tail to exactly zero.
constexpr double kRiseSeconds = 0.0003;
constexpr double kFallSeconds = 0.008;

// White noise from a fixed linear congruential sequence, differenced so that
// its energy lies high, as a strike's does.
class StrikeNoise {
public:
    explicit StrikeNoise(std::uint32_t seed) : state(seed) {}
    double Next() {
        state = state * 1664525u + 1013904223u;
        const double white = static_cast<double>(state >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
        const double out = 0.5 * (white - previous);
        previous = white;
        return out;
    }

private:
    std::uint32_t state;
    double previous = 0.0;
};

std::vector<float> Render(const Recipe& recipe) {
    const double rate = kClickKitRate;
    const auto length = static_cast<std::size_t>(std::lround(recipe.lengthSeconds * rate));
    const auto rise = static_cast<std::size_t>(std::lround(kRiseSeconds * rate));
    const auto fall = static_cast<std::size_t>(std::lround(kFallSeconds * rate));
    StrikeNoise noise(recipe.noiseSeed);
    std::vector<double> x(length);
    for (std::size_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / rate;
        double v = recipe.noiseLevel * std::exp(-t / recipe.noiseDecaySeconds) * noise.Next();
        for (const Partial& p : recipe.partials)
            v += p.amplitude * std::exp(-t / p.decaySeconds) * std::sin(2.0 * std::numbers::pi * p.hz * t);
        if (i < rise) v *= 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(rise));
        if (i + fall >= length)
            v *= 0.5 + 0.5 * std::cos(std::numbers::pi * static_cast<double>(i + fall - length + 1) /
                                      static_cast<double>(fall));
        x[i] = v;
    }
    double peak = 0.0;
    for (const double v : x) peak = std::max(peak, std::abs(v));
    std::vector<float> out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<float>(x[i] * recipe.peak / peak);
    return out;
}

}  // namespace

std::vector<ClickKitFile> BuildClickKit() {
    const std::string folder = kKitFolder;
    nlohmann::json kit = {{"id", "kit1"}, {"label", "Woodblock"}};
    std::vector<ClickKitFile> samples;
    for (const Recipe& recipe : kRecipes) {
        const std::vector<float> click = Render(recipe);
        const std::vector<float>* channels[1] = {&click};
        ClickKitFile file{folder + recipe.fileName, raredazo::util::Encode16BitWav(channels, kClickKitRate)};
        if (file.bytes.empty()) throw std::runtime_error(file.relativePath + ": the click could not be encoded");
        kit[recipe.manifestKey] = file.relativePath;
        samples.push_back(std::move(file));
    }
    const std::string manifest = nlohmann::json{{"kits", nlohmann::json::array({kit})}}.dump(2) + "\n";
    std::vector<ClickKitFile> files{{"metronome/kits.json", {manifest.begin(), manifest.end()}}};
    for (auto& file : samples) files.push_back(std::move(file));
    return files;
}

void WriteClickKit(const fs::path& resourceRoot) {
    for (const ClickKitFile& file : BuildClickKit()) {
        const fs::path target = resourceRoot / file.relativePath;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (!raredazo::util::WriteFileAtomic(target, file.bytes))
            throw std::runtime_error(target.string() + ": cannot be written");
    }
}

}  // namespace quillmoor::factory_content
