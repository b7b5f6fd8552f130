/*
 * Checks how a preset name becomes a SysEx message for a controller's display and how that message
 * passes to the audio thread. The static functions ToDisplayText and BuildSetTextSysEx are tested
 * alone first. After that, Update decides whether a new message is due and TakeSysEx hands a
 * waiting one out once. Expected bytes come from the same builder, whose raw output is pinned in
 * the first test.
 */
#include "engine/automation/ControllerDisplayFeed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AllocationCounter.h"

namespace raredazo {
namespace {

using Bytes = std::vector<unsigned char>;
using Feed = ControllerDisplayFeed;

Bytes Message(std::string_view text) {
    std::array<unsigned char, Feed::kMaxSysExBytes> out{};
    const std::size_t length = Feed::BuildSetTextSysEx(0, text, out);
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
}

// An empty result means that nothing was waiting, because even an empty name makes a seven-byte
// message.
Bytes Take(Feed& feed) {
    std::array<unsigned char, Feed::kMaxSysExBytes> out{};
    const std::size_t length = feed.TakeSysEx(out);
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
}

TEST(ControllerDisplayFeed, BuildsTheSetTextMessageAndCutsTheTextAt32Bytes) {
    // Six bytes precede the text and 0xF7 closes the message, so the total is the text length plus
    // seven.
    EXPECT_EQ(Message(""), (Bytes{0xF0, 0x7D, 0x56, 0x4B, 0x07, 0x00, 0xF7}));
    EXPECT_EQ(Message("Creme Brulee"), (Bytes{0xF0, 0x7D, 0x56, 0x4B, 0x07, 0x00, 0x43, 0x72, 0x65, 0x6D, 0x65, 0x20,
                                              0x42, 0x72, 0x75, 0x6C, 0x65, 0x65, 0xF7}));

    const Bytes longest = Message(std::string(40, 'A'));
    // 6 + 32 + 1 = 39: the text fills indexes 6 to 37 and the terminator lands at 38.
    ASSERT_EQ(longest.size(), 39u);
    EXPECT_EQ(longest[37], 'A');
    EXPECT_EQ(longest[38], 0xF7);

    // Line and data bytes are masked to seven bits whatever they hold.
    std::array<unsigned char, Feed::kMaxSysExBytes> out{};
    // The text goes straight to the builder without ToDisplayText, so bytes above 0x7F reach the
    // mask: 0x83 becomes 0x03, 0xC3 becomes 0x43 and 0xA9 becomes 0x29. Inside a SysEx message a
    // byte with its top bit set would be read as a status byte.
    ASSERT_EQ(Feed::BuildSetTextSysEx(0x83, "\xC3\xA9", out), 9u);
    EXPECT_EQ(out[5], 0x03);
    EXPECT_EQ(out[6], 0x43);
    EXPECT_EQ(out[7], 0x29);
    EXPECT_EQ(out[8], 0xF7);
}

// Broken UTF-8 gives one question mark per rejected byte, so the overlong pair C0 AF and E0 80 AF
// gives five. A well-formed character with no ASCII form gives a single mark, however many bytes
// it takes.
TEST(ControllerDisplayFeed, ConvertsUtf8NamesToPrintableAscii) {
    // Some inputs are split into adjacent literals because a hex escape swallows every hex digit
    // after it: \xA9 directly followed by e would be read as one escape.
    const struct {
        const char* what;
        std::string input;
        std::string expected;
    } cases[] = {
        {"empty", "", ""},
        {"Latin-1 letters",
         "Cr\xC3\xA8me Br\xC3\xBBl\xC3\xA9"
         "e",
         "Creme Brulee"},
        {"two-letter transliterations", "\xC3\x86sir \xC3\x9F \xC3\xBE\xC3\x9E \xC3\xA6", "AEsir ss thTh ae"},
        {"times and division",
         "2\xC3\x97"
         "4 \xC3\xB7",
         "2x4 /"},
        {"leading and trailing spaces", "  Lead  ", "Lead"},
        {"only spaces", "     ", ""},
        {"dash and ellipsis", "Solo\xE2\x80\x94Lead\xE2\x80\xA6", "Solo-Lead..."},
        {"minus and hyphens",
         "\xE2\x88\x92"
         "6 \xE2\x80\x90\xE2\x80\x95",
         "-6 --"},
        {"quotes and primes",
         "\xE2\x80\x9CHi\xE2\x80\x9D \xE2\x80\x98o\xE2\x80\x99 \xC2\xABx\xC2\xBB 5\xE2\x80\xB2"
         "3\xE2\x80\xB3",
         "\"Hi\" 'o' \"x\" 5'3\""},
        {"typographic spaces",
         "a\xC2\xA0"
         "b\xE2\x80\x82"
         "c\xE2\x80\x83"
         "d\xE2\x80\x89"
         "e",
         "a b c d e"},
        {"emoji is one mark", "Amp \xF0\x9F\x8E\xB8!", "Amp ?!"},
        {"lone lead byte at the end", "Lead\xC3", "Lead?"},
        {"stray continuation bytes",
         "a\x80\xBF"
         "b",
         "a??b"},
        {"bytes F8 to FF",
         "a\xF8\xFF"
         "b",
         "a??b"},
        {"truncated sequence re-examines what follows",
         "\xE2\x80"
         "A",
         "??A"},
        {"overlong forms", "\xC0\xAF\xE0\x80\xAF", "?????"},
        {"surrogate", "\xED\xA0\x80", "???"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"C1 controls and other Latin-1 signs", "\xC2\x85\xC2\xA9", "??"},
        {"tab and control characters",
         "Clean\tTone\x7F"
         "x\x01",
         "Clean Tone x"},
        {"control characters only", "\t\n\r", ""},
        {"cut at 32 then trailing spaces removed", std::string(31, 'B') + "  tail", std::string(31, 'B')},
        {"ellipsis crossing the cut", std::string(30, 'C') + "\xE2\x80\xA6", std::string(30, 'C') + ".."},
        {"leading spaces do not count toward 32", "   " + std::string(40, 'D'), std::string(32, 'D')},
    };
    // The 32-byte limit counts converted text after leading spaces are gone. Thirty letters plus
    // an ellipsis make 33 bytes, so one dot is lost. Trailing spaces go after the cut, which is
    // why 31 letters followed by a space end up as 31 bytes.
    for (const auto& c : cases) EXPECT_EQ(Feed::ToDisplayText(c.input), c.expected) << c.what;
}

TEST(ControllerDisplayFeed, SendsOncePerNameAndAgainAfterARefresh) {
    Feed feed;
    EXPECT_TRUE(Take(feed).empty());  // nothing at start

    feed.Update("Crunch", true);
    EXPECT_EQ(Take(feed), Message("Crunch"));
    EXPECT_TRUE(Take(feed).empty());  // taken at most once

    feed.Update("Crunch", true);
    EXPECT_TRUE(Take(feed).empty());  // unchanged name builds nothing

    feed.RequestRefresh();
    // The name has not changed, so only the refresh can make this update build a message.
    feed.Update("Crunch", true);
    EXPECT_EQ(Take(feed), Message("Crunch"));
    feed.Update("Crunch", true);
    EXPECT_TRUE(Take(feed).empty());  // the refresh was used up

    // The raw text is compared: a change that converts to the same text still sends.
    feed.Update("Crunch ", true);
    EXPECT_EQ(Take(feed), Message("Crunch"));

    // A newer name replaces one not yet taken.
    feed.Update("Lead", true);
    feed.Update("  Clean  ", true);
    EXPECT_EQ(Take(feed), Message("Clean"));
    EXPECT_TRUE(Take(feed).empty());

    // No preset: an empty text still makes the 7-byte message on the first tick.
    Feed fresh;
    // The first update has to count as a change even though the name is empty, or a display would
    // keep showing its old text.
    fresh.Update("", true);
    EXPECT_EQ(Take(fresh), Message(""));
}

TEST(ControllerDisplayFeed, SwitchingOffWithdrawsAndSwitchingOnSendsTheCurrentName) {
    Feed feed;
    feed.Update("Lead", true);
    feed.Update("Lead", false);
    EXPECT_TRUE(Take(feed).empty());  // withdrawn before the audio thread took it
    feed.Update("Lead", false);
    EXPECT_TRUE(Take(feed).empty());

    // The name is the same as before the feed was switched off, so the switch itself has to
    // trigger the message.
    feed.Update("Lead", true);
    EXPECT_EQ(Take(feed), Message("Lead"));

    // A refresh requested while off is kept for the next enabled update.
    feed.Update("Lead", false);
    feed.RequestRefresh();
    feed.Update("Lead", false);
    feed.Update("Lead", true);
    EXPECT_EQ(Take(feed), Message("Lead"));
    feed.Update("Lead", true);
    // Switching on and the kept refresh are answered by one message together, leaving nothing for
    // this update to send.
    EXPECT_TRUE(Take(feed).empty());
}

TEST(ControllerDisplayFeed, ASmallBufferLeavesTheMessageWaitingAndTakingAllocatesNothing) {
    Feed feed;
    feed.Update(std::string(40, 'A'), true);

    // The waiting message has 39 bytes, one more than fits. TakeSysEx then reports 0 and must keep
    // the message, which the larger buffer receives below.
    std::array<unsigned char, 38> small{};
    EXPECT_EQ(feed.TakeSysEx(small), 0u);

    std::array<unsigned char, Feed::kMaxSysExBytes> out{};
    std::size_t length = 0;
    // The guard starts after Update, so only the taking side is held to zero heap use.
    test::AllocationGuard guard;
    length = feed.TakeSysEx(out);
    const std::size_t again = feed.TakeSysEx(out);
    EXPECT_EQ(guard.HeapOperations(), 0u);
    EXPECT_EQ(length, 39u);
    EXPECT_EQ(again, 0u);
    // The whole array is compared, not just `length` bytes, so this also requires kMaxSysExBytes
    // to be exactly 39.
    EXPECT_EQ(Bytes(out.begin(), out.end()), Message(std::string(32, 'A')));
}

// The message thread keeps replacing the message while the audio thread takes
// it: every message taken is whole, and one still waiting is the newest.
TEST(ControllerDisplayFeedConcurrency, TheAudioThreadTakesOnlyWholeMessages) {
    Feed feed;
    // The names differ in length and content, so a message mixed from two of them would match none
    // of the expected ones.
    const std::string names[] = {"Clean", std::string(40, 'L'), "", "Crunch Rhythm"};
    std::atomic<bool> done{false};
    // Only the audio thread writes this vector and it is read after the join, so it needs no lock.
    std::vector<Bytes> taken;
    std::thread audio([&] {
        std::array<unsigned char, Feed::kMaxSysExBytes> out{};
        while (!done.load()) {
            const std::size_t length = feed.TakeSysEx(out);
            if (length > 0 && taken.size() < 100000)
                taken.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
        }
    });
    for (int i = 0; i < 20000; ++i) feed.Update(names[i % 4], true);
    done.store(true);
    audio.join();

    const std::vector<Bytes> whole = {Message("Clean"), Message(std::string(32, 'L')), Message(""),
                                      Message("Crunch Rhythm")};
    for (const Bytes& message : taken) EXPECT_NE(std::find(whole.begin(), whole.end(), message), whole.end());
    // The last update has index 19999, and 19999 % 4 = 3 selects "Crunch Rhythm". The audio thread
    // may already have taken it, so an empty result is fine too.
    const Bytes rest = Take(feed);
    EXPECT_TRUE(rest.empty() || rest == Message("Crunch Rhythm"));
}

}  // namespace
}  // namespace raredazo
