#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace raredazo {

// What the audio thread has to tell about a capture in progress, as a fixed
// record: the message text is built from it on the message thread.
struct RiffCaptureEvent {
    enum class Kind : std::uint8_t { Started, Progress, Stopped };
    Kind kind = Kind::Progress;
    std::array<char, 64> takeId{};
    std::int32_t bars = 1;
    double tempoBpm = 120.0;
    std::int32_t timeSigNum = 4;
    std::int32_t timeSigDen = 4;
    std::uint64_t barAlignOffsetSamples = 0;
    std::uint64_t capturedSamples = 0;
    double sampleRate = 0.0;
    bool hasAudio = false;
    std::array<float, 256> peaks{};

    void SetTakeId(const std::string& id) {
        const std::size_t n = std::min(id.size(), takeId.size() - 1);
        std::memcpy(takeId.data(), id.data(), n);
        takeId[n] = '\0';
    }
};

// Single producer (the audio thread, under the engine mutex), single consumer
// (the message thread at idle). Preallocated; a full ring drops the event.
class RiffCaptureEventRing {
public:
    static constexpr std::size_t kCapacity = 64;

    // Audio thread: no allocation, no lock.
    bool Push(const RiffCaptureEvent& event) {
        const std::size_t write = write_.load(std::memory_order_relaxed);
        if (write - read_.load(std::memory_order_acquire) >= kCapacity) return false;
        events_[write % kCapacity] = event;
        write_.store(write + 1, std::memory_order_release);
        return true;
    }

    bool Pop(RiffCaptureEvent& event) {
        const std::size_t read = read_.load(std::memory_order_relaxed);
        if (read == write_.load(std::memory_order_acquire)) return false;
        event = events_[read % kCapacity];
        read_.store(read + 1, std::memory_order_release);
        return true;
    }

private:
    std::array<RiffCaptureEvent, kCapacity> events_{};
    std::atomic<std::size_t> write_{0};
    std::atomic<std::size_t> read_{0};
};

}  // namespace raredazo
