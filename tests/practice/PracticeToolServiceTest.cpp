/*
 * Drives the practice tool service on its own, without the controller: JSON messages go in through
 * a handler registry, and the replies and errors come back through two callbacks that store them
 * for the tests. Audio is pulled by calling RenderPostChain on the test thread while the service's
 * render thread fills a ring buffer, so the tests poll for queued frames or for RenderCaughtUp
 * before they rely on what they hear. Prepare sets the engine rate and comes before any playback.
 * Tests of loop wrapping call ReadSourceWindow directly instead, which lets them compare frame by
 * frame.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/controller/MessageHandlerRegistry.h"
#include "engine/foundation/Base64.h"
#include "engine/practice/PracticeToolService.h"
#include "tests/foundation/FoundationTestFolder.h"
#include "tests/practice/PracticeTestSignals.h"
#include "tests/support/FakePluginHost.h"

namespace raredazo::test {
namespace {

using Service = PracticeToolService;

class PracticeTool : public ::testing::Test {
protected:
    void SetUp() override {
        // An error is stored as title and detail joined by " / ", the form of the expected strings
        // in the load test. Replies are parsed on arrival, so text that is not JSON throws here.
        service = std::make_unique<Service>(
            host, engineMutex,
            [this](const std::string& title, const std::string& detail) { errors.push_back(title + " / " + detail); },
            [this](const std::string& text) { sent.push_back(nlohmann::json::parse(text)); });
        service->RegisterMessageHandlers(registry);
    }

    // The tests read `sent` and `errors` as soon as this returns, so they rely on the handlers
    // answering within the call. A message without a type throws.
    void Send(const nlohmann::json& message) { registry.Dispatch(message.at("type"), message); }

    // The track takes the same way in as a file dropped on the page. Encoding to 16 bits rounds
    // the samples, so a test that needs exact equality compares with the loaded track's channels,
    // not with `l` and `r`.
    void LoadStereo(const std::vector<float>& l, const std::vector<float>& r, int rate, const std::string& name) {
        Send({{"type", "loadPracticeToolFileData"},
              {"fileName", name},
              {"data", util::EncodeBase64(util::EncodeStereo16BitWav(l, r, rate))}});
    }

    std::vector<nlohmann::json> OfType(const std::string& type) const {
        std::vector<nlohmann::json> out;
        // The order of arrival is kept, so back() on the result is the latest message of that
        // type.
        for (const auto& message : sent)
            if (message.value("type", "") == type) out.push_back(message);
        return out;
    }

    // Plays blocks through the output stage, each once the render thread has
    // queued it (or the transport stopped); returns the left channel.
    std::vector<float> Play(std::size_t frames, int block, std::vector<float>* rightOut = nullptr) {
        std::vector<float> left, right;
        std::vector<float> l(static_cast<std::size_t>(block)), r(static_cast<std::size_t>(block));
        // The result is a whole number of blocks: 120000 frames in blocks of 128 give 938 blocks,
        // or 120064 samples. It is shorter than asked when the track ends first, so callers check
        // the size before they index far into it.
        while (left.size() < frames && service->State() == Service::kPlaying) {
            WaitUntil([&] {
                return service->QueuedFrames() >= static_cast<std::uint64_t>(block) ||
                       service->State() != Service::kPlaying;
            });
            // The buffers are cleared for each block, so nothing of the last one is left in them
            // if the transport stops and the service adds nothing.
            std::fill(l.begin(), l.end(), 0.0f);
            std::fill(r.begin(), r.end(), 0.0f);
            float* out[2] = {l.data(), r.data()};
            service->RenderPostChain(out, block);
            left.insert(left.end(), l.begin(), l.end());
            right.insert(right.end(), r.begin(), r.end());
        }
        if (rightOut) *rightOut = std::move(right);
        return left;
    }

    // Sets the speed and the pitch and waits until the render thread has
    // acted on them, so that no frame rendered before the change is heard.
    void SetSpeedAndPitch(double speed, double semitones) {
        Send({{"type", "setPracticeToolSpeed"}, {"ratio", speed}});
        Send({{"type", "setPracticeToolPitch"}, {"semitones", semitones}});
        ASSERT_TRUE(WaitUntil([&] { return service->RenderCaughtUp(); }));
    }

    FakePluginHost host;
    std::mutex engineMutex;
    MessageHandlerRegistry registry;
    std::vector<std::string> errors;
    std::vector<nlohmann::json> sent;
    // Declared last and so destroyed first, while the host, the mutex and the lists its callbacks
    // write to still exist.
    std::unique_ptr<Service> service;
};

TEST_F(PracticeTool, LoadReportsPeaksAndErrorsNameTheFile) {
    // The engine runs at the file's own rate, so the track keeps its 100 frames. That is few
    // enough for each frame to have its own peak, and the mono file reports the same peaks for
    // both sides.
    service->Prepare(44100.0, 128);
    const std::vector<float> mono = Sine<float>(441.0, 44100.0, 100, 0.5);
    Send({{"type", "loadPracticeToolFileData"},
          {"fileName", "dir/short.wav"},
          {"data", util::EncodeBase64(MonoWav(mono, 44100))}});
    const auto loaded = OfType("practiceToolFileLoaded");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["title"], "short.wav");
    EXPECT_EQ(loaded[0]["waveformPeaksL"].size(), 100u);
    EXPECT_EQ(loaded[0]["waveformPeaksR"], loaded[0]["waveformPeaksL"]);
    EXPECT_NEAR(loaded[0]["durationSec"].get<double>(), 100.0 / 44100.0, 1e-9);
    EXPECT_EQ(OfType("practiceToolTransportState").back()["state"], "stopped");

    raredazo::testing::TempFolder folder;
    const std::string flac = (folder.Path() / "track.flac").string();
    {
        // The inner scope closes the stream, so the bytes are on disk before the load reads them.
        // The file has content but no supported format, which sets its error apart from that of
        // the missing file below.
        std::ofstream out(flac, std::ios::binary);
        out << "fLaC" << std::string(64, '\0');
    }
    const std::string missing = (folder.Path() / "none.wav").string();
    struct Case {
        nlohmann::json request;
        std::string error;
    } cases[] = {
        {{{"type", "loadPracticeToolFile"}, {"path", flac}},
         "Unable to load audio file / Unsupported audio format (expected WAV, AIFF, or MP3): " + flac},
        {{{"type", "loadPracticeToolFile"}, {"path", missing}},
         "Unable to load audio file / File is empty or could not be opened: " + missing},
        {{{"type", "loadPracticeToolFile"}}, "Unable to load audio file / No file path provided"},
        {{{"type", "loadPracticeToolFileData"}, {"data", "!!"}},
         "Unable to load audio file / Unable to decode dropped file data"},
        {{{"type", "loadPracticeToolFileData"}},
         "Unable to load audio file / Dropped file payload did not include data"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the count of one shows that a failed load reports once.
        errors.clear();
        Send(c.request);
        ASSERT_EQ(errors.size(), 1u) << c.request.dump();
        EXPECT_EQ(errors[0], c.error);
    }
    // The track that was loaded is still there.
    EXPECT_EQ(service->CurrentTrack()->title, "short.wav");
}

// A page that comes back (a reload) asks what the player holds: the track as
// its load announced it, the transport and the loop, and changes nothing.
TEST_F(PracticeTool, ThePlayersStateIsToldOnRequestWithTheTrackAsItsLoadAnnouncedIt) {
    service->Prepare(48000.0, 128);
    // Clearing `sent` first proves that a request gives exactly one reply. An EXPECT does not
    // leave the lambda, so a null value is returned when nothing came, instead of calling back()
    // on an empty list.
    const auto state = [&] {
        sent.clear();
        Send({{"type", "getPracticeToolState"}});
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? nlohmann::json() : sent.back();
    };
    // The whole object is compared, which also shows that the loop's start and end are left out
    // while there is no loop.
    EXPECT_EQ(state(), nlohmann::json({{"type", "practiceToolState"},
                                       {"track", nullptr},
                                       {"state", "stopped"},
                                       {"positionSec", 0.0},
                                       {"looping", false}}));

    const std::vector<float> left = Sine<float>(440.0, 48000.0, 96000, 0.5);
    const std::vector<float> right = Sine<float>(220.0, 48000.0, 96000, 0.25);
    LoadStereo(left, right, 48000, "songs/backing.wav");
    nlohmann::json loaded = OfType("practiceToolFileLoaded").back();
    // The type is the one field in which the load's message may differ from the track told on
    // request.
    loaded.erase("type");
    Send({{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.5}, {"endSec", 1.5}, {"restart", true}});
    Send({{"type", "setPracticeToolTransport"}, {"action", "pause"}});
    const nlohmann::json told = state();
    EXPECT_EQ(told["track"], loaded);
    EXPECT_EQ(told["state"], "paused");
    EXPECT_EQ(told["looping"], true);
    EXPECT_EQ(told["loopStartSec"], 0.5);
    EXPECT_EQ(told["loopEndSec"], 1.5);
    EXPECT_EQ(told["positionSec"], 0.5) << "a pending seek to the loop's start";
    // Nothing changed by asking.
    EXPECT_EQ(service->State(), Service::kPaused);
    EXPECT_TRUE(service->Looping());
    EXPECT_EQ(service->CurrentLoop()->startFrame, 24000u);
}

TEST_F(PracticeTool, NumberFieldsAndEqRequestsAreReadAsThePageSendsThem) {
    // The cases run in order on one service. After 1.5 has been set, the text "fast" gives the
    // default 1.0 and does not keep the old speed. Numbers out of range are held to 0.25 and 2.0,
    // and "value" is read where "ratio" is absent.
    struct Case {
        nlohmann::json request;
        double speed;
    } speeds[] = {{{{"type", "setPracticeToolSpeed"}, {"value", 1.5}}, 1.5},
                  {{{"type", "setPracticeToolSpeed"}, {"ratio", "fast"}}, 1.0},
                  {{{"type", "setPracticeToolSpeed"}, {"ratio", 4}}, 2.0},
                  {{{"type", "setPracticeToolSpeed"}, {"ratio", 0.1}}, 0.25}};
    for (const Case& c : speeds) {
        Send(c.request);
        EXPECT_EQ(service->Speed(), c.speed) << c.request.dump();
    }
    Send({{"type", "setPracticeToolBalance"}, {"balance", -0.5}});
    EXPECT_EQ(service->Balance(), -0.5);
    Send({{"type", "setPracticeToolPitch"}, {"semitones", 30}});
    EXPECT_EQ(service->PitchSemitones(), 12.0);

    service->Prepare(48000.0, 128);
    // One request with three kinds of input: a gain of 30 is held to 12, a frequency given as text
    // leaves the band at 8000 Hz, and the number 1 does not count as true for `enabled`.
    Send({{"type", "setPracticeToolEq"}, {"params", {{"lowGain", 30}, {"highFreq", "bright"}}}, {"enabled", 1}});
    EXPECT_EQ(service->Equalizer().bands[0].gain, 12.0);
    EXPECT_EQ(service->Equalizer().bands[3].frequency, 8000.0);
    EXPECT_FALSE(service->EqEnabled());
    // A request without params is accepted too and switches the equalizer on.
    Send({{"type", "setPracticeToolEq"}, {"enabled", true}});
    EXPECT_TRUE(service->EqEnabled());
    Send({{"type", "setPracticeToolEq"}, {"params", 3}});  // never throws
}

TEST_F(PracticeTool, LoopRegionsFollowThePublishedTrack) {
    service->Prepare(48000.0, 128);
    // Before any track the frames are kept as given.
    Send({{"type", "setPracticeToolLoopRegion"}, {"startSec", 10}, {"endSec", 20}});
    ASSERT_TRUE(service->CurrentLoop());
    EXPECT_EQ(service->CurrentLoop()->startFrame, 480000u);
    const std::vector<float> tone = Sine<float>(440.0, 48000.0, 48000);
    // The region from 10 to 20 s lies wholly outside this one-second track and is gone once the
    // track is loaded.
    LoadStereo(tone, tone, 48000, "a.wav");
    EXPECT_FALSE(service->CurrentLoop());
    // An end before the start asks for nothing, even where the track is short.
    Send({{"type", "setPracticeToolLoopRegion"}, {"startSec", 5}, {"endSec", 3}});
    EXPECT_FALSE(service->CurrentLoop());
    EXPECT_FALSE(service->Looping());
    // The start becomes frame 0.25 x 48000 = 12000. The end at 5 s is held to the track's 48000
    // frames. Setting a valid region also turns looping on, with no separate message.
    Send({{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.25}, {"endSec", 5}, {"restart", true}});
    ASSERT_TRUE(service->CurrentLoop());
    EXPECT_EQ(service->CurrentLoop()->startFrame, 12000u);
    EXPECT_EQ(service->CurrentLoop()->endFrame, 48000u);
    EXPECT_TRUE(service->Looping());
    // Both requests end before they start. They must leave the loop that is already set as it was,
    // not clear it.
    for (const nlohmann::json& unchanged :
         {nlohmann::json{{"startSec", 5}, {"endSec", 3}}, nlohmann::json{{"startSec", 1}, {"endSec", 0}}}) {
        nlohmann::json request = unchanged;
        request["type"] = "setPracticeToolLoopRegion";
        Send(request);
        EXPECT_EQ(service->CurrentLoop()->startFrame, 12000u) << unchanged.dump();
    }
    // Without an endSec the loop is taken away, where the reversed requests above left it alone.
    // The start here is also past the end of the track.
    Send({{"type", "setPracticeToolLoopRegion"}, {"startSec", 2}});
    EXPECT_FALSE(service->CurrentLoop());
}

TEST_F(PracticeTool, SourceWindowWrapsLoopsWithACrossfadeOrAHardCut) {
    service->Prepare(44100.0, 128);
    // The capacity is 2 to the power of 17 frames, nearly 3 s at 44.1 kHz.
    EXPECT_EQ(service->Ring()->capacity, 131072u);
    Service::TrackBuffer ramp;
    ramp.sampleRate = 44100.0;
    ramp.numChannels = 1;
    ramp.frameCount = 10000;
    ramp.channels.assign(1, std::vector<float>(10000));
    // Each frame of the ramp has a value of its own, so an equal sample shows exactly which source
    // frame was read.
    for (std::size_t i = 0; i < 10000; ++i) ramp.channels[0][i] = static_cast<float>(i) / 10000.0f;
    service->SetLoopingEnabled(true);

    std::vector<float> l(4096), r(4096);
    // A region ending at the track's end wraps hard, back to its first frame.
    service->SetLoopRegion(9000.0 / 44100.0, 1.0, false);
    // The region's end of 1.0 s is frame 44100, far past the ramp's 10000 frames, yet the read has
    // to wrap at 10000. From 9990 it takes ten frames up to the end, then ten from 9000, and
    // leaves the position at 9010.
    std::uint64_t position = 9990;
    EXPECT_EQ(service->ReadSourceWindow(ramp, l.data(), r.data(), position, 20), 20);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(l[static_cast<std::size_t>(i)], ramp.channels[0][9990 + static_cast<std::size_t>(i)]);
        EXPECT_EQ(l[10 + static_cast<std::size_t>(i)], ramp.channels[0][9000 + static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(position, 9010u);

    // A region shorter than the 352-frame crossfade still fills the window.
    service->SetLoopRegion(1000.0 / 44100.0, 1100.0 / 44100.0, false);
    // The window is some forty times as long as this 100-frame loop. The fade length stays at 352
    // although the loop is shorter, and the mono ramp fills both sides alike. Frame 49 is source
    // frame 1099, the last before the first wrap.
    position = 1050;
    EXPECT_EQ(service->ReadSourceWindow(ramp, l.data(), r.data(), position, 4096), 4096);
    EXPECT_EQ(service->FadeCarryLength(), 352u);
    EXPECT_EQ(l, r);
    EXPECT_EQ(l[49], ramp.channels[0][1099]);
}

// A loop region that ends at the track's end still ends there once the track
// is converted to a new engine rate, so it wraps hard and plays every frame
// of the track loop after loop. The lengths are ones whose end, scaled to the
// new rate and rounded, falls a frame short of the converted track's end.
TEST_F(PracticeTool, AWholeTrackLoopKeepsTheTracksEndThroughARateChange) {
    // In the first case 49 frames x 48000 / 44100 is 53.33. Rounding gives an end of 53, while the
    // converted track has 54 frames. Likewise 46 frames give 50.07, and 96008 give 88207.35. A
    // loop end that was just scaled would therefore stop one frame early.
    const struct {
        std::size_t frames;
        double from, to;
    } cases[] = {{49, 44100.0, 48000.0}, {46, 44100.0, 48000.0}, {96008, 48000.0, 44100.0}};
    for (const auto& c : cases) {
        const std::string where = std::to_string(c.frames) + " frames, " + std::to_string(static_cast<int>(c.from)) +
                                  " Hz to " + std::to_string(static_cast<int>(c.to)) + " Hz";
        service->Prepare(c.from, 128);
        const std::vector<float> tone = Sine<float>(1000.0, c.from, c.frames, 0.5);
        LoadStereo(tone, tone, static_cast<int>(c.from), "whole.wav");
        Send({{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.0}, {"endSec", c.frames / c.from}});
        Send({{"type", "setPracticeToolLooping"}, {"enabled", true}});
        // The end went in as seconds, frames / rate, and has to come back as the exact frame
        // count, or the case would not start from a whole-track loop.
        ASSERT_EQ(service->CurrentLoop()->endFrame, c.frames) << where;
        // The host's rate is set before Prepare, and the conversion waits in the host's queue
        // until RunPendingTasks. The track is fetched after that, since the one held before has
        // the old rate.
        host.sampleRate = c.to;
        service->Prepare(c.to, 128);
        host.RunPendingTasks();
        const auto track = service->CurrentTrack();
        ASSERT_EQ(track->sampleRate, c.to) << where;
        EXPECT_EQ(service->CurrentLoop()->endFrame, track->frameCount) << where;
        // Three passes and 100 frames more, so the read crosses the loop's end at least three
        // times.
        std::vector<float> l(3 * track->frameCount + 100), r(l.size());
        std::uint64_t position = 0;
        ASSERT_EQ(service->ReadSourceWindow(*track, l.data(), r.data(), position, static_cast<int>(l.size())),
                  static_cast<int>(l.size()));
        // The comparison is exact, so a crossfade at the wrap, a skipped frame or a repeated one
        // would all show.
        EXPECT_EQ(FirstFrameOffTheLoop(l, track->channels[0]), l.size()) << where;
    }
}

TEST_F(PracticeTool, SeekWhilePausedFlushesAndPlayingFadesIn) {
    service->Prepare(44100.0, 128);
    const std::vector<float> tone = Sine<float>(440.0, 44100.0, 44100 * 4, 0.5);
    LoadStereo(tone, tone, 44100, "tone.wav");
    Send({{"type", "setPracticeToolTransport"}, {"action", "play"}});
    // Audio from the old position has to be in the ring before the pause, or the seek would have
    // nothing to flush.
    ASSERT_TRUE(WaitUntil([&] { return service->QueuedFrames() > 20000; }));
    Send({{"type", "setPracticeToolTransport"}, {"action", "pause"}});
    sent.clear();
    Send({{"type", "seekPracticeToolFile"}, {"seconds", 2.0}});
    EXPECT_TRUE(sent.empty());  // a seek sends nothing
    ASSERT_TRUE(WaitUntil([&] { return service->RenderCaughtUp(); }));
    const auto* ring = service->Ring();
    // The flush mark has reached the write index, so everything queued before the seek is dropped.
    // The two stay equal for this check because the transport is paused.
    EXPECT_EQ(ring->flushMark.load(), ring->writeIndex.load());
    // At 44.1 kHz, 220 frames are 5 ms.
    EXPECT_EQ(service->FadeInLength(), 220);
    EXPECT_NEAR(service->EstimatePositionSeconds(), 2.0, 0.01);

    Send({{"type", "setPracticeToolTransport"}, {"action", "play"}});
    const std::vector<float> out = Play(44100, 128);
    // The peak between 0.1 and 0.2 s, well after the fade, is the full level that the first frames
    // are measured against. It must pass 0.3, so that silence cannot satisfy the test.
    float later = 0.0f;
    for (std::size_t i = 4410; i < 8820; ++i) later = std::max(later, std::fabs(out[i]));
    ASSERT_GT(later, 0.3f);
    // The first frames after the jump rise from silence.
    std::size_t first = 0;
    while (first < out.size() && out[first] == 0.0f) ++first;
    // Twenty frames are less than a tenth of the 220-frame fade, so a quarter of the full level
    // leaves room. Without a fade, a 440 Hz tone can climb from zero to its peak in about 25
    // frames and would go over the limit.
    for (std::size_t i = first; i < first + 20; ++i) EXPECT_LT(std::fabs(out[i]), 0.25f * later) << i - first;
}

TEST_F(PracticeTool, ATrackEndingWithoutLoopPlaysItsTailThenReportsTheEndOnce) {
    service->Prepare(44100.0, 128);
    const std::vector<float> tone = Sine<float>(440.0, 44100.0, 22050, 0.5);
    LoadStereo(tone, tone, 44100, "half.wav");
    Send({{"type", "setPracticeToolTransport"}, {"action", "play"}});
    // Ten seconds are asked of a half-second track, so Play returns because the transport stopped
    // and not because it had enough.
    const std::vector<float> out = Play(10 * 44100, 128);
    EXPECT_EQ(service->State(), Service::kStopped);
    // Nearly the whole half second was heard before the stop.
    std::size_t lastLoud = 0;
    // The track has 22050 frames. A last loud sample beyond 21000 shows that the frames still
    // queued at the track's end were played out.
    for (std::size_t i = 0; i < out.size(); ++i)
        if (std::fabs(out[i]) > 0.1f) lastLoud = i;
    EXPECT_GT(lastLoud, 21000u);
    sent.clear();
    // The end is reported from OnIdle. The second call shows that it is not reported again.
    service->OnIdle();
    service->OnIdle();
    ASSERT_EQ(OfType("practiceToolPlaybackEnded").size(), 1u);
    // After the end the position goes back to the start, and that holds once the render thread has
    // acted on it.
    ASSERT_TRUE(WaitUntil([&] { return service->RenderCaughtUp(); }));
    EXPECT_EQ(service->EstimatePositionSeconds(), 0.0);
}

// A steady 300 Hz tone comes out at 300 Hz x 2^(semitones / 12), to within a
// cent, and at its level, to within 0.5 dB, at every speed: speed changes only
// the tempo. Measured by zero crossings and RMS over two seconds of output,
// after the first half second.
TEST_F(PracticeTool, ATonePlaysInTuneAndAtItsLevelAtEverySpeedAndShift) {
    service->Prepare(48000.0, 128);
    // Six seconds last 3 s at speed 2, more than the 2.5 s played. At speed 0.25 less than a
    // second of the tone is used.
    const std::vector<float> tone = Sine<float>(300.0, 48000.0, 48000 * 6, 0.5);
    for (const double speed : {0.25, 0.5, 1.0, 1.5, 2.0}) {
        for (const double semitones : {-12.0, -7.0, 0.0, 7.0, 12.0}) {
            LoadStereo(tone, tone, 48000, "tone.wav");
            Send({{"type", "setPracticeToolSpeed"}, {"ratio", speed}});
            Send({{"type", "setPracticeToolPitch"}, {"semitones", semitones}});
            Send({{"type", "setPracticeToolTransport"}, {"action", "play"}});
            const std::vector<float> out = Play(48000 * 5 / 2, 128);
            Send({{"type", "setPracticeToolTransport"}, {"action", "stop"}});
            ASSERT_GE(out.size(), 48000u * 5 / 2) << speed << " x, " << semitones << " st";
            // Twelve semitones double the frequency: 300 Hz becomes 600 Hz at +12 and 150 Hz at
            // -12. The speed has no part in this value. One cent at 300 Hz is about 0.17 Hz.
            const double expected = 300.0 * std::pow(2.0, semitones / 12.0);
            const double hz = ZeroCrossingFrequency(out, 24000, 48000 * 5 / 2, 48000.0);
            EXPECT_NEAR(Cents(hz, expected), 0.0, 1.0) << speed << " x, " << semitones << " st: " << hz << " Hz";
            // A sine of peak 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, which is the reference
            // for 0 dB.
            EXPECT_NEAR(Decibels(Rms(out, 24000, 48000 * 5 / 2) / (0.5 / std::sqrt(2.0))), 0.0, 0.5)
                << speed << " x, " << semitones << " st";
        }
    }
}

// Steady tones come out at the dry track's level, to within 0.5 dB, at every
// speed and shift, and a single sine at its pitch to within a cent, whatever
// was played before: the setting reached on a freshly loaded track, from
// another setting while playing, and after a stop (a jump back to the start).
TEST_F(PracticeTool, SteadyTonesKeepTheirLevelAndPitchWhateverWasPlayedBefore) {
    service->Prepare(48000.0, 128);
    // The track must outlast the first two histories, which play on without a stop. At speed 2
    // they use 3 s, then 0.5 s at the earlier setting, then 3 s again. The third adds 0.25 s
    // before its stop goes back to the start.
    constexpr std::size_t kTrack = 48000 * 12;
    constexpr std::size_t kSettle = 24000, kMeasured = 48000;
    const double third = 0.5 / std::sqrt(3.0);  // together RMS 0.354
    std::vector<double> harmonics, harmonicPeaks;
    // Eight harmonics of 110 Hz with peaks falling as 1/k, from 0.4 at 110 Hz to 0.05 at 880 Hz.
    for (int k = 1; k <= 8; ++k) {
        harmonics.push_back(110.0 * k);
        harmonicPeaks.push_back(0.4 / k);
    }
    struct Signal {
        const char* name;
        std::vector<float> samples;
        double sineHz;  // 0: not a single sine, its pitch is not measured
    };
    const Signal signals[] = {
        {"300 Hz sine", Sine<float>(300.0, 48000.0, kTrack, 0.5), 300.0},
        {"300/500/700 Hz", SineSum({300.0, 500.0, 700.0}, {third, third, third}, 48000.0, kTrack), 0.0},
        {"110 Hz harmonics", SineSum(harmonics, harmonicPeaks, 48000.0, kTrack), 0.0}};
    struct Setting {
        double speed;
        double semitones;
    };
    const Setting settings[] = {{0.25, 0.0},  {0.5, 0.0},  {1.5, 0.0}, {2.0, 0.0},
                                {1.0, -12.0}, {1.0, -7.0}, {1.0, 7.0}, {1.0, 12.0}};
    constexpr std::size_t kSettings = std::size(settings);
    const char* const histories[] = {"first on a new track", "reached while playing", "after a stop"};

    for (const Signal& signal : signals) {
        // The reference is measured on the signal itself, so one limit in decibels serves all
        // three signals.
        const double dry = Rms(signal.samples, 0, kTrack);
        for (std::size_t i = 0; i < kSettings; ++i) {
            const Setting& target = settings[i];
            for (int history = 0; history < 3; ++history) {
                if (history == 0) {
                    LoadStereo(signal.samples, signal.samples, 48000, "steady.wav");
                } else {
                    // The offsets are 3 and 6 in a list of eight, so the earlier setting always
                    // differs from the target. For the first target, 0.25 x, they are 2.0 x and
                    // then +7 semitones.
                    const Setting& before = settings[(i + 3 * history) % kSettings];
                    SetSpeedAndPitch(before.speed, before.semitones);
                    Send({{"type", "setPracticeToolTransport"}, {"action", "play"}});
                    Play(kSettle, 128);
                    // History 1 skips the stop, so the target setting reaches a track that is
                    // still playing.
                    if (history == 2) Send({{"type", "setPracticeToolTransport"}, {"action", "stop"}});
                }
                SetSpeedAndPitch(target.speed, target.semitones);
                Send({{"type", "setPracticeToolTransport"}, {"action", "play"}});
                // The first half second after the change is played but not measured, which leaves
                // one second for the level and the pitch.
                const std::vector<float> out = Play(kSettle + kMeasured, 128);
                const std::string where = std::string(signal.name) + " at " + std::to_string(target.speed) + " x, " +
                                          std::to_string(target.semitones) + " st, " + histories[history];
                ASSERT_GE(out.size(), kSettle + kMeasured) << where;
                const double level = Decibels(Rms(out, kSettle, kSettle + kMeasured) / dry);
                EXPECT_NEAR(level, 0.0, 0.5) << where;
                if (signal.sineHz > 0.0) {
                    const double expected = signal.sineHz * std::pow(2.0, target.semitones / 12.0);
                    const double hz = ZeroCrossingFrequency(out, kSettle, kSettle + kMeasured, 48000.0);
                    EXPECT_NEAR(Cents(hz, expected), 0.0, 1.0) << where << ": " << hz << " Hz";
                }
            }
        }
        // The stop comes once per signal. Between two settings the next load therefore arrives
        // while the track is still playing, and the load has to cope with that.
        Send({{"type", "setPracticeToolTransport"}, {"action", "stop"}});
    }
}

TEST_F(PracticeTool, BalanceAttenuatesOnlyTheOppositeSide) {
    service->Prepare(48000.0, 128);
    const std::vector<float> tone = Sine<float>(440.0, 48000.0, 48000, 0.5);
    LoadStereo(tone, tone, 48000, "tone.wav");
    // Balance and gain are sent before play, so they hold from the first frame and the comparison
    // below can start at index 0.
    Send({{"type", "setPracticeToolBalance"}, {"balance", -0.5}});
    Send({{"type", "setPracticeToolGain"}, {"gain", 2.0}});
    Send({{"type", "setPracticeToolTransport"}, {"action", "play"}});
    std::vector<float> right;
    const std::vector<float> left = Play(12000, 128, &right);
    ASSERT_EQ(left.size(), right.size());
    float peak = 0.0f;
    for (std::size_t i = 0; i < left.size(); ++i) {
        // A balance of -0.5 leaves the left side alone and halves the right. Multiplying by one
        // half is exact in floating point, so the test can ask for equality.
        EXPECT_EQ(right[i], 0.5f * left[i]) << i;
        peak = std::max(peak, std::fabs(left[i]));
    }
    // The tone's own peak is 0.5, so a peak above 0.6 shows that the gain of 2 was applied and
    // that the equal samples above are not all silence.
    EXPECT_GT(peak, 0.6f);
}

}  // namespace
}  // namespace raredazo::test
