#pragma once

// What the practice view's scripted sessions share: backing tracks written
// here, real-time renders through the adapter, the riff library as the engine
// holds it, and typing into the view's fields.
#include "WebUiHarness.h"
#include "engine/practice/PracticeToolService.h"

namespace quillmoor::test::webui {

// A stereo 16-bit PCM WAV at kRate of a sum of sines ({frequency, amplitude}),
// written byte by byte.
inline void WriteTonesWav(const fs::path& path, const std::vector<std::pair<double, double>>& tones, double seconds) {
    const auto frames = static_cast<std::uint32_t>(seconds * kRate);
    std::vector<std::uint8_t> bytes;
    const auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    const std::uint32_t dataBytes = frames * 4;
    bytes.insert(bytes.end(), {'R', 'I', 'F', 'F'});
    put(36 + dataBytes, 4);
    bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4);
    put(1, 2);  // PCM
    put(2, 2);  // channels
    put(static_cast<std::uint32_t>(kRate), 4);
    put(static_cast<std::uint32_t>(kRate) * 4, 4);
    put(4, 2);
    put(16, 2);
    bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
    put(dataBytes, 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        double v = 0.0;
        for (const auto& [frequency, amplitude] : tones)
            v += amplitude * std::sin(2.0 * M_PI * frequency * double(i) / kRate);
        const auto sample = static_cast<std::int16_t>(std::lround(v * 32767.0));
        put(static_cast<std::uint16_t>(sample), 2);
        put(static_cast<std::uint16_t>(sample), 2);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Renders silent guitar input through the adapter at the pace of real time
// (the player's render thread runs at its own pace) and keeps the left output
// after a settling time. Given the player, a span in which it ran dry (its
// render thread starved by a loaded machine) is rendered again, up to a few
// times: what is measured is what the player renders, not the machine's load.
struct PacedRender {
    double settleSeconds = 0.6;
    double measureSeconds = 0.5;
    const raredazo::PracticeToolService* player = nullptr;
    int attempts = 5;
    std::chrono::steady_clock::time_point start{};
    std::int64_t rendered = 0;
    std::uint64_t underrunsAtMeasure = 0;
    std::vector<float> out;

    void begin() {
        start = std::chrono::steady_clock::now();
        rendered = 0;
        out.clear();
    }
    // True once the measured span is complete.
    bool step(PluginProcessorAdapter& adapter) {
        juce::AudioBuffer<float> buffer(2, kBlock);
        juce::MidiBuffer midi;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto settle = static_cast<std::int64_t>(settleSeconds * kRate);
        const auto total = settle + static_cast<std::int64_t>(measureSeconds * kRate);
        while (rendered < total && double(rendered) < elapsed * kRate) {
            if (rendered >= settle && out.empty() && player != nullptr) underrunsAtMeasure = player->UnderrunFrames();
            buffer.clear();
            adapter.processBlock(buffer, midi);
            if (rendered >= settle) out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
            rendered += kBlock;
        }
        return rendered >= total;
    }
    // The whole render as one scenario step: begins on its first call, and is
    // done once the measured span is complete and kept in `kept`.
    bool into(PluginProcessorAdapter& adapter, std::vector<float>& kept) {
        if (!running) {
            begin();
            running = true;
            tries = 0;
        }
        if (!step(adapter)) return false;
        if (player != nullptr && player->UnderrunFrames() != underrunsAtMeasure && ++tries < attempts) {
            begin();
            return false;
        }
        running = false;
        kept = out;
        return true;
    }

private:
    bool running = false;
    int tries = 0;
};

inline double LevelDb(const std::vector<float>& x) {
    double energy = 0.0;
    for (float v : x) energy += double(v) * v;
    const double rms = x.empty() ? 0.0 : std::sqrt(energy / double(x.size()));
    return rms > 0.0 ? 20.0 * std::log10(rms) : -200.0;
}

inline json RiffIndex(raredazo::PluginController& controller) {
    std::lock_guard lock(controller.riffLibraryMutex);
    return controller.riffLibraryIndex;
}

inline const json* RiffTitled(const json& index, const std::string& title) {
    if (!index.contains("riffs") || !index["riffs"].is_array()) return nullptr;
    for (const auto& riff : index["riffs"])
        if (riff.is_object() && riff.value("title", std::string()) == title) return &riff;
    return nullptr;
}

// Types into an input and presses Enter, as a player would.
inline std::string TypeInto(const std::string& element, const std::string& text) {
    return "(() => { const t = " + element + "; t.focus(); t.value = '" + text +
           "';"
           " t.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); })();";
}
// The typed field of the practice view's control named by data-field.
inline std::string FieldInput(const std::string& field) {
    return "document.querySelector('#view-practice [data-field=\"" + field + "\"] input')";
}

}  // namespace quillmoor::test::webui
