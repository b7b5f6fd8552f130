#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace raredazo {

// Feeds the text display of a hardware foot controller: turns the working
// preset's name into one "set display text" system-exclusive message on the
// message thread and hands it to the audio thread, which emits it at the next
// processed block. Each built message is taken at most once.
class ControllerDisplayFeed {
public:
    static constexpr std::size_t kMaxTextBytes = 32;
    static constexpr std::size_t kMaxSysExBytes = 7 + kMaxTextBytes;

    // Writes F0 7D 56 4B 07 <line> <first 32 text bytes> F7 into `out` (every
    // data byte masked to 7 bits) and returns its length, 7 + min(text, 32).
    static std::size_t BuildSetTextSysEx(unsigned char line, std::string_view text,
                                         std::array<unsigned char, kMaxSysExBytes>& out);

    // Converts UTF-8 text into at most 32 printable ASCII characters: Latin-1
    // letters transliterated, typographic spaces, dashes and quotes replaced,
    // control characters as spaces, anything else (malformed bytes too) as '?';
    // leading and trailing spaces removed.
    static std::string ToDisplayText(std::string_view utf8);

    // Message thread. Enabled: builds a new message when the text changed or a
    // refresh was requested. Disabled: withdraws a message not yet taken and
    // forgets the last text, so switching on again sends the current one.
    void Update(std::string_view text, bool enabled);

    // Any thread: the next enabled Update sends again.
    void RequestRefresh() noexcept;

    // Audio thread: copies a waiting message into `out` and returns its length,
    // or 0 when none waits, the lock is busy or `out` is too small (the message
    // then keeps waiting). Try-lock only; never allocates or waits.
    std::size_t TakeSysEx(std::span<unsigned char> out) noexcept;

private:
    std::optional<std::string> lastSent;  // message thread only
    std::atomic<bool> refreshRequested{false};
    std::mutex messageMutex;
    std::array<unsigned char, kMaxSysExBytes> message{};
    std::size_t messageLength = 0;
    std::atomic<bool> hasMessage{false};  // written under messageMutex
};

}  // namespace raredazo
