// JUCE links and works without a display: the message manager dispatches posted
// calls, JSON and audio buffers behave, the system codecs Debian's JUCE relies
// on encode and decode, and the plug-in formats for hosting are compiled in.
#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
// The standalone program builds on this header; it must compile from here.
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <type_traits>

// Evaluated while compiling: a header that no longer defines this class stops the build instead of
// failing a test.
static_assert(std::is_class_v<juce::StandalonePluginHolder>);

// Written by the build into the JUCE library: the helper that a plug-in starts
// as the web view's child process.
namespace LinuxSubprocessHelperBinaryData {
// Only declared here, so a JUCE library built without the helper shows up as a link error.
extern const char* juce_linux_subprocess_helper;
extern const int juce_linux_subprocess_helperSize;
}  // namespace LinuxSubprocessHelperBinaryData

namespace {

TEST(JuceSmoke, MessageManagerDispatchesCallsPostedFromAnotherThread) {
    auto* mm = juce::MessageManager::getInstance();
    // The dispatch loop has to run on the message thread, so the test thread takes that role
    // before anything is posted.
    mm->setCurrentThreadAsMessageThread();
    ASSERT_TRUE(mm->isThisTheMessageThread());

    std::atomic<bool> ranOnMessageThread{false};
    std::atomic<bool> done{false};
    std::thread poster([&] {
        juce::MessageManager::callAsync([&] {
            ranOnMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
            done = true;
            // done is set before the loop is stopped, so the watchdog sees it and ends its wait
            // early.
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });
    });
    // Never hang the suite: give up after a few seconds.
    std::thread watchdog([&] {
        // 500 waits of 10 ms make about 5 s before the loop is stopped without the posted call
        // having run.
        for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) juce::MessageManager::getInstance()->stopDispatchLoop();
    });
    mm->runDispatchLoop();
    // Both threads use this function's locals by reference, so they must end before it returns.
    // They must also end before deleteInstance, since getInstance on the watchdog thread would
    // otherwise create a new manager.
    poster.join();
    watchdog.join();

    EXPECT_TRUE(done);
    EXPECT_TRUE(ranOnMessageThread);
    juce::MessageManager::deleteInstance();
}

TEST(JuceSmoke, JsonParsesAndWritesBack) {
    juce::var parsed;
    ASSERT_TRUE(juce::JSON::parse(R"({"type":"ping","values":[1,2.5,"x"],"ok":true})", parsed).wasOk());
    EXPECT_EQ(parsed["type"].toString(), "ping");
    ASSERT_TRUE(parsed["values"].isArray());
    EXPECT_EQ(parsed["values"].size(), 3);
    EXPECT_DOUBLE_EQ(static_cast<double>(parsed["values"][1]), 2.5);
    EXPECT_TRUE(static_cast<bool>(parsed["ok"]));

    juce::var again;
    ASSERT_TRUE(juce::JSON::parse(juce::JSON::toString(parsed, true), again).wasOk());
    // The two written texts are compared with each other, not with the literal above, because the
    // writer may choose other spacing than the input had.
    EXPECT_EQ(juce::JSON::toString(again, true), juce::JSON::toString(parsed, true));

    // The value after the colon is missing, which must come back as a failed result.
    juce::var broken;
    EXPECT_TRUE(juce::JSON::parse(R"({"type": )", broken).failed());
}

TEST(JuceSmoke, AudioBufferGainAndMixingGiveExpectedLevels) {
    juce::AudioBuffer<float> buffer(2, 64);
    // addFrom below adds to what channel 1 already holds, and a new AudioBuffer does not start out
    // zeroed.
    buffer.clear();
    // The signal alternates between 0.5 and -0.5. Half gain makes it 0.25 and -0.25, so peak and
    // RMS are both 0.25. Channel 1 gets twice that, 0 + 2 * 0.25 = 0.5, and its odd samples are
    // -0.5.
    for (int i = 0; i < 64; ++i) buffer.setSample(0, i, (i % 2 == 0) ? 0.5f : -0.5f);
    buffer.applyGain(0, 0, 64, 0.5f);
    buffer.addFrom(1, 0, buffer, 0, 0, 64, 2.0f);

    EXPECT_FLOAT_EQ(buffer.getMagnitude(0, 0, 64), 0.25f);
    EXPECT_FLOAT_EQ(buffer.getRMSLevel(0, 0, 64), 0.25f);
    EXPECT_FLOAT_EQ(buffer.getMagnitude(1, 0, 64), 0.5f);
    EXPECT_FLOAT_EQ(buffer.getSample(1, 1), -0.5f);
}

// Writes a 440 Hz tone with the named format into memory and reads it back.
TEST(JuceSmoke, SystemCodecsRoundTripATone) {
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    struct Case {
        const char* extension;
        int bitsPerSample;
        int quality;
        float tolerance;
    };
    // One 16-bit step is 1/32768, about 0.00003, so the lossless formats may be off by roughly
    // three steps. The lossy one may miss by a fifth of the tone's 0.5 amplitude.
    const Case cases[] = {
        {".wav", 16, 0, 1.0e-4f}, {".flac", 16, 0, 1.0e-4f}, {".ogg", 16, 8, 0.1f},  // lossy
    };
    constexpr double kRate = 48000.0;
    constexpr int kLength = 4800;

    juce::AudioBuffer<float> tone(1, kLength);
    for (int i = 0; i < kLength; ++i)
        tone.setSample(0, i, 0.5f * std::sin(2.0f * juce::MathConstants<float>::pi * 440.0f * i / (float)kRate));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        auto* format = formats.findFormatForFileExtension(c.extension);
        ASSERT_NE(format, nullptr);

        juce::MemoryBlock encoded;
        {
            // The inner block destroys the writer before the data is read: only then is the file
            // finished and the memory block complete. The writer owns the stream it was given.
            std::unique_ptr<juce::AudioFormatWriter> writer(format->createWriterFor(
                new juce::MemoryOutputStream(encoded, false), kRate, 1, c.bitsPerSample, {}, c.quality));
            ASSERT_NE(writer, nullptr);
            ASSERT_TRUE(writer->writeFromAudioSampleBuffer(tone, 0, kLength));
        }

        // The input stream reads encoded without copying it, so the block has to outlive the
        // reader; it is declared first and therefore destroyed last.
        std::unique_ptr<juce::AudioFormatReader> reader(
            format->createReaderFor(new juce::MemoryInputStream(encoded, false), true));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->sampleRate, kRate);
        // The comparison below walks kLength samples in both buffers, so a different length ends
        // the test here.
        ASSERT_EQ(reader->lengthInSamples, kLength);

        juce::AudioBuffer<float> decoded(1, kLength);
        ASSERT_TRUE(reader->read(&decoded, 0, kLength, 0, true, false));
        // Keeps the largest difference at the same position, so a shift counts too: one sample
        // late differs by up to 0.029, far beyond the lossless tolerance.
        float worst = 0.0f;
        for (int i = 0; i < kLength; ++i)
            worst = std::max(worst, std::abs(decoded.getSample(0, i) - tone.getSample(0, i)));
        EXPECT_LT(worst, c.tolerance);
    }
}

TEST(JuceSmoke, Vst3AndLv2HostingAreAvailable) {
    juce::AudioPluginFormatManager plugins;
    // Adds only the formats enabled when JUCE was built, so the names below reflect the build
    // settings.
    plugins.addDefaultFormats();
    juce::StringArray names;
    for (auto* format : plugins.getFormats()) names.add(format->getName());
    EXPECT_TRUE(names.contains("VST3")) << names.joinIntoString(", ");
    EXPECT_TRUE(names.contains("LV2")) << names.joinIntoString(", ");
}

TEST(JuceSmoke, WebViewHelperIsEmbeddedAsAnElfProgram) {
    // An ELF file begins with the byte 0x7f and the letters ELF. The size is asserted first so
    // that reading bytes 0 to 3 stays inside the data.
    ASSERT_GT(LinuxSubprocessHelperBinaryData::juce_linux_subprocess_helperSize, 4);
    EXPECT_EQ(juce::String(LinuxSubprocessHelperBinaryData::juce_linux_subprocess_helper + 1, 3), "ELF");
    EXPECT_EQ(LinuxSubprocessHelperBinaryData::juce_linux_subprocess_helper[0], '\x7f');
}

}  // namespace
