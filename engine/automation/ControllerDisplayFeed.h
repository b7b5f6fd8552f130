#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace raredazo {

// The display text of a hardware controller.
// (Least form for the controller core; the system-exclusive encoding of the
// text comes with automation, which publishes the bytes with PublishSysEx.)
struct ControllerDisplayFeed {
    static constexpr std::size_t kMaxSysExBytes = 39;

    std::string text;
    bool enabled = false;
    bool refreshRequested = false;

    void RequestRefresh() { refreshRequested = true; }
    void Update(const std::string& newText, bool isEnabled) {
        text = newText;
        enabled = isEnabled;
    }

    // Replaces the pending display message (at most kMaxSysExBytes; longer is refused).
    bool PublishSysEx(std::span<const std::uint8_t> bytes) {
        if (bytes.size() > kMaxSysExBytes)
            return false;
        std::lock_guard lock(sysExMutex);
        std::copy(bytes.begin(), bytes.end(), sysEx.begin());
        sysExLength = bytes.size();
        sysExPending = sysExLength > 0;
        return true;
    }

    // Audio thread: copies the pending message into `out` when the lock is free
    // and `out` is large enough, and clears the pending mark; otherwise 0 and
    // the message stays for later. Never waits, never allocates.
    std::size_t TakeSysEx(std::span<std::uint8_t> out) noexcept {
        std::unique_lock lock(sysExMutex, std::try_to_lock);
        if (!lock.owns_lock() || !sysExPending || out.size() < sysExLength)
            return 0;
        std::copy_n(sysEx.begin(), sysExLength, out.begin());
        sysExPending = false;
        return sysExLength;
    }

    std::mutex sysExMutex;
    std::array<std::uint8_t, kMaxSysExBytes> sysEx{};
    std::size_t sysExLength = 0;
    bool sysExPending = false;
};

}  // namespace raredazo
