// libFuzzer harness of the audio file readers: impulse responses (WAV and
// AIFF through the impulse readers) and the decoders of backing tracks and
// clips (WAV, AIFF, MP3). An input's first byte picks the impulse reader (even:
// WAV, odd: AIFF); the rest is the file. An impulse that loads is trimmed for
// the cabinet at its own rate as a cabinet would, and the decoders' result is
// converted to 48 kHz. Every input must load or be refused; a crash, a hang
// or a sanitizer report is a finding. The WAV header probe must agree with the
// decoder wherever the decoder reads the file.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/effects/cabinets/IRCabEffect.h"
#include "engine/effects/cabinets/IRWav.h"
#include "engine/foundation/AudioDecoder.h"
#include "engine/foundation/Wav.h"

namespace {

const std::filesystem::path& ScratchFolder() {
    static const std::filesystem::path folder = [] {
        std::filesystem::path base =
            std::filesystem::temp_directory_path() / ("qm-impulse-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(base);
        return base;
    }();
    return folder;
}

void CheckImpulse(const std::filesystem::path& file) {
    raredazo::IRWavData impulse;
    if (!raredazo::irwav::LoadAudioFile(file, impulse)) {
        if (!impulse.samples.empty()) std::abort();  // a refusal leaves nothing behind
        return;
    }
    if (impulse.channels == 0 || impulse.samples.size() % impulse.channels != 0) std::abort();
    std::vector<float> first;
    for (std::size_t i = 0; i < impulse.samples.size(); i += impulse.channels) first.push_back(impulse.samples[i]);
    for (const auto quality : {raredazo::IRQuality::Economy, raredazo::IRQuality::Full}) {
        (void)raredazo::IRCabEffect::GetProcessedImpulse(first, impulse.sampleRate, quality, 48000.0);
    }
}

void CheckDecoders(const std::vector<std::uint8_t>& bytes) {
    const auto decoded = raredazo::util::DecodeAudioBytes(bytes);
    if (!decoded) return;
    // Long files would only make the input slow, not more interesting.
    std::size_t frames = decoded->samples.empty() ? 0 : decoded->samples.front().size();
    if (frames > 200000) return;
    (void)raredazo::util::ConvertToSampleRate(*decoded, 48000.0);
}

// The header probe of a WAV file on disk describes what the decoder finds in
// the same bytes.
void CheckWavProbe(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    const auto probed = raredazo::util::ProbeWavData(file);
    const auto decoded = raredazo::util::DecodePcmWav(bytes);
    if (!decoded) return;
    if (!probed || probed->sampleRate != decoded->sampleRate || probed->channels != decoded->channels ||
        probed->bitsPerSample != decoded->bitsPerSample || probed->frames != decoded->samples.front().size()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool aiff = (data[0] & 1) != 0;
    const std::vector<std::uint8_t> bytes(data + 1, data + size);
    const std::filesystem::path file = ScratchFolder() / (aiff ? "impulse.aiff" : "impulse.wav");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    CheckImpulse(file);
    CheckDecoders(bytes);
    CheckWavProbe(file, bytes);
    return 0;
}
