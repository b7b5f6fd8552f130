/*
 * Checks the tuner at two levels. The engine takes audio blocks on the caller's thread and lets a
 * worker turn each interval of samples into a named reading, which arrives through a callback on
 * that worker. The service turns JSON requests into engine settings and replies, keeps the latest
 * reading and sends it from the idle call. Because readings come from another thread, the tests
 * wait on counters, a mutex or the worker's count of sleeps before they judge a result.
 */
#include "engine/monitoring/TunerEngine.h"
#include "engine/monitoring/TunerService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/mixer/MultiPresetMixer.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo {
namespace {

using nlohmann::json;

// Polls until `done` holds, for at most 10 s: a loaded machine may keep the
// tuner's worker from running for a while.
bool TunerWaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(TunerEngine, NamesNotesAndCents) {
    struct Case {
        double f;
        const char* name;
        int octave;
        double cents;
    };
    // The offset is measured from the nearest note. 20 Hz is the lowest accepted frequency and
    // lies 48.7 cents above the D#/Eb of octave 0, almost halfway to the next note.
    const std::vector<Case> cases = {
        {440.0, "A", 4, 0.0},     {466.16, "A#/Bb", 4, 0.0}, {261.63, "C", 4, 0.0},
        {82.41, "E", 2, 0.0},     {27.5, "A", 0, 0.0},       {445.0, "A", 4, 1200.0 * std::log2(445.0 / 440.0)},
        {20.0, "D#/Eb", 0, 48.7},
    };
    for (const auto& c : cases) {
        const auto r = TunerEngine::FrequencyToNote(c.f, 440.0);
        EXPECT_TRUE(r.detected) << c.f;
        EXPECT_EQ(r.noteName, c.name) << c.f;
        EXPECT_EQ(r.octave, c.octave) << c.f;
        EXPECT_NEAR(r.centOffset, c.cents, 0.1) << c.f;
        // Confidence falls by 0.02 per cent of offset, from 1 on the note to 0 at 50 cents,
        // halfway between two notes. 445 Hz is 19.6 cents off and gives 0.61.
        EXPECT_NEAR(r.confidence, 1.0 - std::abs(r.centOffset) * 0.02, 1e-12);
    }
    EXPECT_NEAR(TunerEngine::FrequencyToNote(445.0, 440.0).centOffset, 19.6, 0.05);
    EXPECT_NEAR(TunerEngine::FrequencyToNote(445.0, 440.0).confidence, 0.61, 0.01);
    // Just below 20 Hz, zero, just above 20000 Hz and NaN: each gives an empty reading and not the
    // nearest note.
    for (const double f : {19.9, 0.0, 20000.5, std::nan("")}) {
        const auto r = TunerEngine::FrequencyToNote(f, 440.0);
        EXPECT_FALSE(r.detected) << f;
        EXPECT_EQ(r.noteName, "");
        EXPECT_EQ(r.frequency, 0.0);
    }
}

TEST(TunerEngine, ReadingIntervalAndReferenceLimits) {
    TunerEngine engine;
    // The interval is 2048 samples at 48 kHz, scaled with the rate and rounded: 2048 x 44100 /
    // 48000 = 1881.6 gives 1882. Readings thus come about every 43 ms at each rate.
    for (const auto& [rate, interval] :
         std::vector<std::pair<double, std::uint64_t>>{{48000.0, 2048}, {44100.0, 1882}, {96000.0, 4096}}) {
        engine.Prepare(rate);
        EXPECT_EQ(engine.ReadingInterval(), interval) << rate;
    }
    // References outside 400 to 480 Hz are moved to the nearer limit, not refused.
    engine.SetReferenceFrequency(390.0);
    EXPECT_EQ(engine.GetReferenceFrequency(), 400.0);
    engine.SetReferenceFrequency(500.0);
    EXPECT_EQ(engine.GetReferenceFrequency(), 480.0);
    engine.SetEnabled(true);
    // Enabling twice must be harmless and leave the worker running.
    engine.SetEnabled(true);
    EXPECT_TRUE(engine.WorkerRunning());
}

// A plucked string by the Karplus-Strong recipe: a noise burst in a delay
// line of one period, averaged on each pass.
std::vector<float> Pluck(double frequency, double rate, double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    const double period = rate / frequency;
    // The loop delays by the line, half a sample (the averager) and d samples
    // (a first-order all-pass), with d kept in [0.1, 1.1) for a stable filter.
    const auto length = static_cast<std::size_t>(period - 0.6);
    // For 110 Hz at 48000 Hz the period is 436.36 samples: a line of 435, half a sample for the
    // averager and d = 0.86 for the all-pass. Without this fraction the string would be out of
    // tune by more than the test allows at high notes.
    const double d = period - 0.5 - static_cast<double>(length);
    const double c = (1.0 - d) / (1.0 + d);
    std::vector<float> line(length);
    for (auto& v : line) v = noise(rng);
    std::vector<float> out(static_cast<std::size_t>(rate * seconds));
    std::size_t at = 0;
    double apIn = 0.0, apOut = 0.0;
    float previous = 0.0f;
    for (auto& y : out) {
        const float x = line[at];
        // Averaging two neighbours dulls the high harmonics, and the factor 0.998 makes the whole
        // string die away.
        const float averaged = 0.5f * (x + previous) * 0.998f;
        previous = x;
        // The all-pass passes each frequency at full level and only delays it, so it tunes the
        // loop without changing its loss.
        const double a = c * averaged + apIn - c * apOut;
        apIn = averaged;
        apOut = a;
        line[at] = static_cast<float>(a);
        at = (at + 1) % length;
        // The output is the value read before the filters, so the first period is the raw noise
        // burst.
        y = x;
    }
    return out;
}

TEST(TunerEngine, HearsPluckedStringsWithinFiveCents) {
    const double rate = 48000.0;
    struct Note {
        double f;
        double detune;
    };
    const std::vector<Note> notes = {{82.41, 0.0}, {110.0, 7.0},  {146.83, -7.0},
                                     {196.0, 0.0}, {246.94, 7.0}, {329.63, 0.0}};
    for (const auto& note : notes) {
        // Shifts the note by a number of cents: 110 Hz raised by 7 cents is 110.45 Hz. The strings
        // are thus not all exactly on a note.
        const double f = note.f * std::exp2(note.detune / 1200.0);
        const auto tone = Pluck(f, rate, 1.0, 7);
        TunerEngine engine;
        engine.Prepare(rate);
        std::mutex m;
        std::vector<TunerEngine::Result> results;
        // Runs on the worker's thread while the test reads the list, hence the lock.
        engine.SetCallback([&](const TunerEngine::Result& r) {
            std::lock_guard lock(m);
            results.push_back(r);
        });
        engine.SetEnabled(true);
        std::size_t queued = 0;
        for (std::size_t at = 0; at < tone.size(); at += 128) {
            engine.Process(tone.data() + at, static_cast<int>(std::min<std::size_t>(128, tone.size() - at)));
            // Let the worker name each reading before the next one is due.
            const std::size_t due = (at + 128) / 2048;
            // One reading falls due every 16 blocks. The wait ends when it has arrived or after
            // about 200 ms, so a lost reading slows the test but does not hang it.
            while (queued < due) {
                ++queued;
                for (int wait = 0; wait < 200; ++wait) {
                    {
                        std::lock_guard lock(m);
                        if (results.size() >= queued) break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        }
        // The callback uses the mutex and the list, which are destroyed before the engine. The
        // worker has to stop while they still exist, and after this the list can be read without
        // the lock.
        engine.StopWorker();
        // One second holds 23 intervals of 2048 samples, so a few readings may be lost on a busy
        // machine.
        ASSERT_GE(results.size(), 18u) << note.f;
        // Readings after the first 100 ms name the note within 5 cents.
        for (std::size_t i = 3; i < results.size(); ++i) {
            ASSERT_TRUE(results[i].detected) << note.f << " reading " << i;
            // Compares as a ratio in cents, so the tolerance is equally strict for each string: at
            // 82.41 Hz, 5 cents are only 0.24 Hz.
            EXPECT_NEAR(1200.0 * std::log2(results[i].frequency / f), 0.0, 5.0) << note.f << " reading " << i;
            const auto expected = TunerEngine::FrequencyToNote(f, 440.0);
            EXPECT_EQ(results[i].noteName, expected.noteName);
            EXPECT_EQ(results[i].octave, expected.octave);
        }
    }
}

TEST(TunerEngine, SilenceGivesUndetectedReadingsAndProcessIsAllocationFree) {
    TunerEngine engine;
    engine.Prepare(48000.0);
    std::atomic<int> undetected{0};
    engine.SetCallback([&](const TunerEngine::Result& r) {
        if (!r.detected && r.frequency == 0.0 && r.noteName.empty()) ++undetected;
    });
    engine.SetEnabled(true);
    std::vector<float> silence(128, 0.0f);
    test::AllocationGuard guard;
    // 160 blocks of 128 make ten reading intervals. The short sleep after each one gives the
    // worker a chance to take the reading.
    for (int block = 0; block < 160; ++block) {
        engine.Process(silence.data(), 128);
        if (block % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Read before the wait below, so that only the processing loop is judged.
    EXPECT_EQ(guard.Allocations() + guard.Deallocations(), 0u);
    EXPECT_TRUE(TunerWaitUntil([&] { return undetected.load() > 0; }));
}

TEST(TunerEngine, AReadingQueuedBeforeARestartIsNeverDelivered) {
    TunerEngine engine;
    engine.Prepare(48000.0);
    std::atomic<int> entered{0};
    std::atomic<int> delivered{0};
    std::vector<float> block(2048, 0.0f);
    // The callback blocks the worker until released, so the next reading waits as pending.
    std::mutex gate;
    // The gate must be closed before the worker can run, or reading 1 would slip through.
    std::unique_lock hold(gate);
    engine.SetCallback([&](const TunerEngine::Result&) {
        // Counted on both sides of the gate: "entered" tells that the worker has arrived,
        // "delivered" that it was let through.
        ++entered;
        std::lock_guard wait(gate);
        ++delivered;
    });
    engine.SetEnabled(true);
    // Reading 1: the worker takes it and waits at the gate. A reading queued
    // while the worker still holds the lock (it has just started) is dropped,
    // since the audio thread never waits: queue readings until one is taken.
    for (int tries = 0; tries < 500 && entered.load() == 0; ++tries) {
        engine.Process(block.data(), 2048);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(entered.load(), 1);
    engine.Process(block.data(), 2048);  // reading 2: pending
    // This thread still holds the gate, so SetEnabled must not wait for the worker to leave the
    // callback; both would hang.
    engine.SetEnabled(false);
    engine.SetEnabled(true);
    // The worker waits at the gate: its count of sleeps stays still until it
    // has named reading 1 and found nothing more to name.
    const std::uint64_t sleeps = engine.WorkerSleeps();
    hold.unlock();
    // Waiting for a new sleep proves that the worker has finished. Checking the counts right after
    // the unlock could pass before a stale reading was delivered.
    ASSERT_TRUE(TunerWaitUntil([&] { return engine.WorkerSleeps() > sleeps; })) << "the worker never slept again";
    EXPECT_EQ(delivered.load(), 1);  // the first was named before the restart; the second is dropped
    EXPECT_EQ(entered.load(), 1);
}

// ---- Service ----

struct Tuner : ::testing::Test {
    std::unique_ptr<MultiPresetMixer> mixer = std::make_unique<MultiPresetMixer>();
    // Shared with the service; the audio thread of the teardown test holds it for each block.
    std::mutex engineMutex;
    std::vector<json> sent;
    std::unique_ptr<TunerService> service;
    void SetUp() override {
        mixer->Prepare(48000.0, 128);
        service = std::make_unique<TunerService>([this](const std::string& t) { sent.push_back(json::parse(t)); },
                                                 *mixer, engineMutex);
    }
    // The service refers to the mixer and the mutex, so it goes before them.
    void TearDown() override { service.reset(); }
};

TEST_F(Tuner, RequestsAndReplies) {
    struct Case {
        json request;
        json reply;  // null: nothing is sent
    };
    // All requests go to one service in this order, so a missing field is seen to fall back to its
    // default and not to the last value: after 500 was limited to 480, a setReference without a
    // number gives 440. An "enabled" member starts the tuner even beside an unknown action.
    const std::vector<Case> cases = {
        {{{"action", "start"}}, {{"type", "tunerStarted"}, {"referenceFrequency", 440.0}, {"liveMode", true}}},
        {{{"action", "start"}, {"referenceFrequency", 432}, {"liveMode", false}},
         {{"type", "tunerStarted"}, {"referenceFrequency", 432.0}, {"liveMode", false}}},
        {{{"action", "setReference"}, {"referenceFrequency", 500}},
         {{"type", "tunerReferenceChanged"}, {"referenceFrequency", 480.0}}},
        {{{"action", "setReference"}}, {{"type", "tunerReferenceChanged"}, {"referenceFrequency", 440.0}}},
        {{{"action", "setLiveMode"}}, {{"type", "tunerLiveModeChanged"}, {"liveMode", true}}},
        {{{"action", "stop"}}, {{"type", "tunerStopped"}}},
        {{{"enabled", false}}, {{"type", "tunerStopped"}, {"referenceFrequency", 440.0}, {"liveMode", true}}},
        {{{"enabled", true}, {"action", "other"}},
         {{"type", "tunerStarted"}, {"referenceFrequency", 440.0}, {"liveMode", true}}},
        {{{"type", "tuner"}}, nullptr},
        {{{"action", "dance"}}, nullptr},
    };
    for (const auto& c : cases) {
        sent.clear();
        service->HandleTunerRequest(c.request);
        if (c.reply.is_null()) {
            EXPECT_TRUE(sent.empty()) << c.request.dump();
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.request.dump();
            EXPECT_EQ(sent[0], c.reply) << c.request.dump();
        }
    }
    // The last valid request switched the tuner on, and the two ignored ones after it must not
    // switch it off.
    EXPECT_TRUE(mixer->Tuner().enabled.load());
    sent.clear();
    // A field of the wrong type throws before any reply is sent.
    EXPECT_THROW(service->HandleTunerRequest({{"action", "start"}, {"liveMode", "no"}}), json::type_error);
    EXPECT_THROW(service->HandleTunerRequest({{"action", 3}}), json::type_error);
    EXPECT_THROW(service->HandleTunerRequest(json::array()), json::type_error);
    EXPECT_TRUE(sent.empty());
    // The exceptions must not leave the engine locked, or the next audio block would wait forever.
    EXPECT_TRUE(engineMutex.try_lock());
    engineMutex.unlock();
}

TEST_F(Tuner, OneUpdatePerIdleTickWithTheLatestReading) {
    service->OnIdle();
    EXPECT_TRUE(sent.empty());
    service->PostReading({"E", 2, 82.4, 1.0, 0.98, true});
    // Replaces the unsent E: a display needs the newest note, not a queue of old ones.
    service->PostReading({"A", 4, 440.0, 0.0, 1.0, true});
    service->OnIdle();
    // The reading was consumed by the first tick, so this one is silent.
    service->OnIdle();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (json{{"type", "tunerUpdate"},
                             {"noteName", "A"},
                             {"octave", 4},
                             {"frequency", 440.0},
                             {"centOffset", 0.0},
                             {"confidence", 1.0},
                             {"detected", true}}));
}

TEST_F(Tuner, TeardownDuringReadingsIsClean) {
    const auto tone = Pluck(110.0, 48000.0, 0.1, 3);
    // Many rounds, because a clash between the threads depends on timing and may show up only
    // rarely.
    for (int round = 0; round < 1000; ++round) {
        auto local = std::make_unique<TunerService>([](const std::string&) {}, *mixer, engineMutex);
        mixer->SetTunerCallback(local->MakeResultCallback());
        local->HandleTunerRequest({{"action", "start"}});
        // Nine blocks of 512 samples, enough for two readings. The thread touches the mixer and
        // not the service, so it may outlive the service, and it locks per block so that teardown
        // can get in between.
        std::thread audio([&] {
            for (std::size_t at = 0; at + 512 <= tone.size(); at += 512) {
                std::lock_guard lock(engineMutex);
                mixer->Tuner().Process(tone.data() + at, 512);
            }
        });
        // Even rounds destroy the service after the audio has ended, while the worker may still be
        // busy; odd rounds destroy it while blocks may still be arriving.
        if (round % 2 == 0) audio.join();
        local.reset();
        if (audio.joinable()) audio.join();
    }
    // Destroying a service has to leave the mixer's tuner switched off, although no stop request
    // was made.
    EXPECT_FALSE(mixer->Tuner().enabled.load());
}

}  // namespace
}  // namespace raredazo
