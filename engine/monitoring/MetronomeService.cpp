/*
 * Plays the metronome click on the audio thread and manages its settings, samples and beat reports
 * on the message thread. Setting changes update atomics or build a new bar plan; PublishPlan and
 * PublishSamples swap the pointers Render reads and hold the old objects back until renderEpoch
 * shows that no Render can still use them. Riff guidance runs through the same Render with its own
 * plan, tempo and samples while guidanceActive is set. A restart of the bar is requested through
 * resetPending and carried out by Render. In the other direction, Render packs each beat into
 * beatWord, which OnIdle turns into a message.
 */
#include "engine/monitoring/MetronomeService.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/controller/IPluginHost.h"
#include "engine/effects/framework/EffectMath.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

using controller_detail::BeatLevel;
using controller_detail::ClickVoice;

namespace {

using effect_math::kTwoPi;

// NaN passes through unchanged, so values that may not be finite are tested before this call.
double Clamp(double value, double lo, double hi) {
    return std::clamp(value, lo, hi);
}

// Must list the same values as BuildBarPlan, which treats any other denominator as a quarter note.
bool ListedDenominator(std::int64_t den) {
    return den == 1 || den == 2 || den == 4 || den == 8 || den == 16;
}

// The number at the key, else at the older key, else the default; limited.
double NumberSetting(const nlohmann::json& settings, const char* key, const char* olderKey, double fallback, double lo,
                     double hi) {
    // A missing or unusable value moves on to the older key, but a number out of range is limited
    // and taken: a tempo of 500 gives 300.
    for (const char* name : {key, olderKey})
        if (const std::optional<double> value = json_read::OptionalFiniteNumber(settings, name))
            return Clamp(*value, lo, hi);
    return fallback;
}

// The numbers are those of BeatLevel, as unpacked from the beat word.
const char* LevelText(std::int32_t level) {
    switch (level) {
        case 0:
            return "accent";
        case 2:
            return "medium";
        case 3:
            return "silent";
        default:
            return "normal";
    }
}

}  // namespace

MetronomeService::MetronomeService(IPluginHost& hostRef, nlohmann::json& settings, const std::filesystem::path& folder,
                                   SendCallback sendCallback)
    : host(hostRef), appSettings(settings), clickLibrary(hostRef, folder), send(std::move(sendCallback)) {}

MetronomeService::~MetronomeService() = default;

// ---- Audio ----

void MetronomeService::Render(float** channels, int numSamples) QM_NONBLOCKING {
    // Audio thread, engine mutex held: allocation-free and lock-free. The
    // shared references taken here are never the last ones (replaced objects
    // are retired to the message thread), so nothing is freed here.
    if (channels == nullptr || channels[0] == nullptr || channels[1] == nullptr || numSamples <= 0) return;
    if (!host.IsStandalone()) return;
    // Makes renderEpoch odd while Render runs and even again on every return from here on;
    // ReleaseRetired relies on that parity. The guard must exist before barPlan or clickSamples is
    // loaded, or an object could be freed between the load and its use.
    struct EpochGuard {
        std::atomic<std::uint64_t>& epoch;
        explicit EpochGuard(std::atomic<std::uint64_t>& e) : epoch(e) { epoch.fetch_add(1); }
        ~EpochGuard() { epoch.fetch_add(1); }
    } epochGuard(renderEpoch);
    // Guidance plays even when the metronome itself is switched off. The flag is read once, so a
    // change in mid-block cannot mix the two sources.
    const bool guiding = guidanceActive.load(std::memory_order_relaxed);
    const BarPlan* plan = nullptr;
    if (guiding) {
        plan = guidancePlan.get();
    } else {
        if (!enabled.load(std::memory_order_relaxed)) return;
        plan = barPlan.load();
    }
    if (!plan || plan->beats.empty()) return;
    // The returns above leave the request pending until there is a plan to play. Reading and
    // clearing in one step keeps a request that arrives later for the next block.
    if (resetPending.exchange(false, std::memory_order_acq_rel)) {
        samplesUntilNextTick = 0.0;
        clickSamplesRemaining = 0;
        oscillatorPhase = 0.0;
        beatIndex = 0;
        tickIndex = 0;
        samplePosition = 0;
        clickGain = 1.0f;
        clickVoice = ClickVoice::Low;
    }
    const double sampleRate = host.GetSampleRate();
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) return;
    double bpm = guiding ? Clamp(guidanceTempoBpm, 30.0, 300.0) : EffectiveTempoBpm();
    const std::int32_t ticksPerBeat = std::max(plan->ticksPerBeat, 1);
    const auto numBeats = static_cast<std::int32_t>(plan->beats.size());
    // beatLength counts quarter notes. At 48 kHz and 120 BPM, a quarter-note beat with two ticks
    // gives 1 * 48000 * 0.5 / 2 = 12000 frames per tick.
    const double samplesPerTick =
        std::max(plan->beatLength, 0.125) * sampleRate * (60.0 / std::max(bpm, 1.0)) / ticksPerBeat;
    // The synthetic click lasts 20 ms, which is 960 frames at 48 kHz.
    const auto clickLength = std::max(static_cast<std::int32_t>(sampleRate * 0.02), std::int32_t{1});

    double dB = volumeDb.load(std::memory_order_relaxed);
    dB = std::isfinite(dB) ? Clamp(dB, -60.0, 12.0) : -12.0;
    // The lowest setting is quiet but not silent: -60 dB gives a gain of 0.001.
    const double linear = Clamp(std::pow(10.0, dB / 20.0), 0.0, std::pow(10.0, 12.0 / 20.0));
    double p = pan.load(std::memory_order_relaxed);
    p = std::isfinite(p) ? Clamp(p, -1.0, 1.0) : 0.0;
    // Equal-power panning: the centre gives both sides about 0.707, and -1 gives left 1 and right
    // 0, so the summed power stays the same across the range.
    const double angle = (p + 1.0) * std::numbers::pi / 4.0;
    const auto leftGain = static_cast<float>(linear * std::cos(angle));
    const auto rightGain = static_cast<float>(linear * std::sin(angle));

    // The metronome's own samples are used only while samplesRate equals the host rate exactly.
    // Guidance samples were matched to the rate when guidance was activated. Without samples the
    // oscillator below makes the click.
    const ClickSamples* samples = nullptr;
    if (guiding)
        samples = guidanceSamples.get();
    else if (samplesRate.load() == sampleRate)
        samples = clickSamples.load();
    const bool useSamples = samples != nullptr && !samples->Empty();

    float* left = channels[0];
    float* right = channels[1];
    for (int j = 0; j < numSamples; ++j) {
        if (samplesUntilNextTick <= 0.0) {
            // A newly published plan may have fewer beats than the position reached in the old
            // one, so the index is limited before it is used.
            const std::int32_t index = std::min(beatIndex, numBeats - 1);
            bool start = true;
            if (tickIndex != 0) {
                clickVoice = ClickVoice::Subdivision;
                clickGain = plan->subdivisionGain;
            } else {
                const auto& beat = plan->beats[static_cast<std::size_t>(index)];
                clickVoice = beat.voice;
                clickGain = beat.gain;
                ++beatSequence;
                // Bits 0 to 7 hold the beat index, 8 to 15 the beat count, 16 and 17 the level,
                // and the upper 14 the sequence. One store carries them together, so a reader
                // never combines two beats. The first beat of a 4/4 bar with sequence 1 and an
                // accent gives 262144 + 1024 = 263168.
                const std::uint32_t word = (beatSequence << 18) | ((static_cast<std::uint32_t>(numBeats) & 255u) << 8) |
                                           (static_cast<std::uint32_t>(index) & 255u) |
                                           ((static_cast<std::uint32_t>(beat.level) << 16) & 0x30000u);
                beatWord.store(word, std::memory_order_release);
                // A silent beat has already been reported above; here it only cuts off a click
                // that is still sounding.
                if (beat.silent) {
                    clickSamplesRemaining = 0;
                    start = false;
                }
            }
            // One click sounds at a time: a new start drops whatever is left of the previous one.
            if (start) {
                if (useSamples) {
                    samplePosition = 0;
                    const auto* voice = samples->Voice(clickVoice);
                    clickSamplesRemaining = voice ? static_cast<std::int32_t>(voice->front().size()) : 0;
                } else {
                    // Starting at phase zero makes the first sample 0, so the click begins without
                    // a jump.
                    oscillatorPhase = 0.0;
                    clickSamplesRemaining = clickLength;
                    const double frequency = clickVoice == ClickVoice::High          ? 2700.0
                                             : clickVoice == ClickVoice::Subdivision ? 2250.0
                                                                                     : 1800.0;
                    phaseIncrement = kTwoPi * frequency / sampleRate;
                }
            }
            // The beat moves on only after its last tick: two ticks per beat run as 0/0, 0/1, 1/0,
            // 1/1. If a new plan has fewer ticks than the current position, the other branch
            // brings tickIndex back to 0.
            if (tickIndex + 1 < ticksPerBeat) {
                ++tickIndex;
            } else {
                tickIndex = 0;
                beatIndex = (index + 1) % numBeats;
            }
            // Adding instead of assigning carries the fraction over, so the tempo does not drift.
            // With 100.5 frames per tick, the ticks fall on frames 0, 101, 201 and 302.
            samplesUntilNextTick += samplesPerTick;
        }
        if (clickSamplesRemaining > 0) {
            float l = 0.0f;
            float r = 0.0f;
            if (useSamples) {
                const auto* voice = samples->Voice(clickVoice);
                // Another kit may have been published in mid-click, while clickSamplesRemaining
                // still counts the old sample. If the new one is shorter, the rest of the count
                // plays as silence instead of reading past the end.
                if (voice != nullptr && samplePosition >= 0 &&
                    static_cast<std::size_t>(samplePosition) < voice->front().size()) {
                    const auto pos = static_cast<std::size_t>(samplePosition);
                    l = voice->front()[pos];
                    // A mono sample goes to both sides; channels after the second are not played.
                    r = voice->size() > 1 ? (*voice)[1][pos] : l;
                }
                ++samplePosition;
                --clickSamplesRemaining;
            } else {
                // The level falls in a straight line: with a clickLength of 960, the factor goes
                // from 1 down to 1/960.
                const auto value = static_cast<float>(static_cast<double>(clickSamplesRemaining) / clickLength *
                                                      std::sin(oscillatorPhase));
                --clickSamplesRemaining;
                oscillatorPhase += phaseIncrement;
                if (oscillatorPhase >= kTwoPi) oscillatorPhase -= kTwoPi;
                l = r = value;
            }
            // Adds to what the buffers already hold, so they must contain valid audio before this
            // call.
            left[j] += clickGain * leftGain * l;
            right[j] += clickGain * rightGain * r;
        }
        samplesUntilNextTick -= 1.0;
    }
}

// Clears the position at once and also requests a reset, so the next Render with a plan begins on
// beat 0. It writes the same position fields as Render and takes no lock itself, so the caller
// must keep the two from overlapping.
void MetronomeService::ResetTransport() {
    ++resetTransportCalls;
    samplesUntilNextTick = 0.0;
    clickSamplesRemaining = 0;
    oscillatorPhase = 0.0;
    beatIndex = 0;
    tickIndex = 0;
    samplePosition = 0;
    clickGain = 1.0f;
    clickVoice = ClickVoice::Low;
    resetPending.store(true, std::memory_order_release);
}

// Standalone uses the metronome's own tempo; otherwise the host's tempo counts when it is
// positive. A host tempo of 0 or NaN leaves 120, and the result is always within 30 to 300, so
// callers can divide by it.
double MetronomeService::EffectiveTempoBpm() const {
    double bpm = 120.0;
    if (host.IsStandalone()) {
        bpm = ownTempoBpm.load(std::memory_order_relaxed);
    } else {
        const double hostTempo = host.GetHostTempo();
        if (hostTempo > 0.0) bpm = hostTempo;
    }
    if (!std::isfinite(bpm)) bpm = 120.0;
    return Clamp(bpm, 30.0, 300.0);
}

// Describes the metronome's own plan, even while guidance is playing another one. A 6/8 bar at 120
// BPM has 6 * 0.5 = 3 quarter notes and lasts 1.5 s. Without a plan, a bar of four quarters is
// assumed.
double MetronomeService::BarSeconds() const {
    double quarters = 4.0;
    if (const auto& plan = barPlanOwner) {
        const double beats = plan->beats.empty() ? 4.0 : static_cast<double>(plan->beats.size());
        quarters = std::max(plan->beatLength, 0.125) * beats;
    }
    return 60.0 / EffectiveTempoBpm() * quarters;
}

// ---- Plans and samples ----

void MetronomeService::Retire(std::shared_ptr<const void> object) {
    // Called after the replacing pointer was stored: a Render that starts
    // later reads the new object.
    if (object) retired.push_back({std::move(object), renderEpoch.load()});
}

void MetronomeService::ReleaseRetired() {
    // Free when no Render was running at retirement (even epoch), or the
    // Render that was running has since ended (the epoch moved on).
    const std::uint64_t now = renderEpoch.load();
    // An object retired at epoch 7 waits until the counter has moved to 8 or beyond. One retired
    // at 8 can go at once, because any Render that starts afterwards loads the new pointer.
    std::erase_if(retired, [now](const Retired& r) { return r.epoch % 2 == 0 || r.epoch != now; });
}

// The new pointer must be stored before the old plan is retired. In the other order, a Render
// starting in between could pick up the old plan after its epoch had been noted, and the plan
// could be freed while in use.
void MetronomeService::PublishPlan(std::shared_ptr<const BarPlan> plan) {
    barPlan.store(plan.get());
    Retire(std::exchange(barPlanOwner, std::move(plan)));
    ReleaseRetired();
}

// Follows the same order as PublishPlan. Null is allowed and makes Render fall back to synthetic
// clicks.
void MetronomeService::PublishSamples(std::shared_ptr<const ClickSamples> samples) {
    clickSamples.store(samples.get());
    Retire(std::exchange(clickSamplesOwner, std::move(samples)));
    ReleaseRetired();
}

// Must follow a change to any of these five settings. It builds a new plan instead of editing the
// current one, which Render may be reading. The position is not reset here, so the bar carries on
// from the beat it had reached.
void MetronomeService::RefreshBarPlan() {
    PublishPlan(std::make_shared<const BarPlan>(
        controller_detail::BuildBarPlan(timeSigNum, timeSigDen, grouping, beatPattern, subdivision)));
}

// The pointer leads into appSettings and is good only until that entry is replaced or erased. The
// type is not checked, because AppendEntries ignores anything but an array.
const nlohmann::json* MetronomeService::ClickConfig() const {
    if (!appSettings.is_object()) return nullptr;
    const auto it = appSettings.find("metronome.clickConfig");
    return it == appSettings.end() ? nullptr : &*it;
}

void MetronomeService::RefreshClickSamples(double sampleRate) {
    lastClickSampleRate = sampleRate;
    if (!host.IsStandalone()) return;
    // The kit list and the plan are filled on first use, so this works even before any settings
    // were applied.
    if (clickLibrary.Entries().empty()) clickLibrary.Rebuild(ClickConfig());
    if (!barPlanOwner) RefreshBarPlan();
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) return;
    const auto* entry = clickLibrary.Find(clickType);
    if (entry == nullptr) {
        PublishSamples(nullptr);
        // The rate is stored even without a kit: clickSamples is null by then, and Render
        // synthesises the click.
        samplesRate.store(sampleRate);
        return;
    }
    // Find may have fallen back to the first kit. The id actually in use is then written back, so
    // the reported state and the settings match what is heard.
    if (entry->id != clickType) {
        clickType = entry->id;
        if (appSettings.is_object()) appSettings["metronome.clickType"] = clickType;
    }
    // Published before the rate, so Render never plays old samples at the new rate.
    PublishSamples(clickLibrary.Load(*entry, sampleRate));
    samplesRate.store(sampleRate);
}

void MetronomeService::ScheduleClickRefresh(double sampleRate) {
    lastClickSampleRate = sampleRate;
    if (!host.IsStandalone()) return;
    // Samples of another rate would play at the wrong pitch: Render uses
    // synthetic clicks until the kit is reloaded on the message thread. The
    // plan and samples themselves belong to the message thread.
    if (sampleRate != samplesRate.load()) samplesRate.store(0.0);
    // The queued call may come after the service has gone, so the token is tested before `this` is
    // used. It is captured weakly because a shared reference would keep the token alive and defeat
    // the test.
    std::weak_ptr<int> alive = aliveToken;
    host.RunOnMainThread([this, alive, sampleRate] {
        if (alive.expired()) return;
        RefreshClickSamples(sampleRate);
    });
}

// ---- Beat reports ----

bool MetronomeService::ConsumeBeatPulse(BeatPulse& pulse) {
    // Only the latest beat is kept, so beats that fall between two calls are passed over. A zero
    // word means that no beat has played; a real one has a beat count of at least 1 and cannot be
    // zero.
    const std::uint32_t word = beatWord.load(std::memory_order_acquire);
    if (word == 0) return false;
    const std::uint32_t sequence = word >> 18;
    // The sequence is compared because the other bits can repeat: in a one-beat bar, each beat has
    // the same index, count and level.
    if (sequence == lastReportedSequence) return false;
    lastReportedSequence = sequence;
    pulse.beatIndex = static_cast<std::int32_t>(word & 255u);
    pulse.beatsPerBar = static_cast<std::int32_t>((word >> 8) & 255u);
    pulse.level = static_cast<std::int32_t>((word >> 16) & 3u);
    return true;
}

void MetronomeService::OnIdle(bool allowed) {
    ++idleCalls;
    lastIdlePageVisible = allowed;
    // Comes before the early return, so replaced plans and samples are freed even while reports
    // are not allowed.
    ReleaseRetired();
    if (!allowed || !send) return;
    BeatPulse pulse;
    // Not reached while reports are off, so the last beat stays unread and is sent once they are
    // allowed again.
    if (!ConsumeBeatPulse(pulse)) return;
    const nlohmann::json message = {{"type", "metronomeBeat"},
                                    {"beatIndex", pulse.beatIndex},
                                    {"beatsPerBar", pulse.beatsPerBar},
                                    {"level", LevelText(pulse.level)}};
    send(message.dump());
}

// ---- Riff guidance ----

void MetronomeService::PreloadGuidanceSamples(const std::string& kitId) {
    // Reads the kit's files ahead of time, so that ActivateGuidance can start without file work.
    if (!host.IsStandalone()) return;
    if (clickLibrary.Entries().empty()) clickLibrary.Rebuild(ClickConfig());
    const auto* entry = clickLibrary.Find(kitId.empty() ? clickType : kitId);
    const double sampleRate = host.GetSampleRate();
    if (entry == nullptr || !(sampleRate > 0.0)) return;
    // Repeating the call for the same kit and rate costs nothing. A load that failed left the
    // samples null, so it is tried again.
    if (preloadedKitId == entry->id && preloadedRate == sampleRate && preloadedSamples) return;
    auto samples = clickLibrary.Load(*entry, sampleRate);
    // Stores the id that was found, which may be the first kit instead of the one asked for;
    // ActivateGuidance compares against the same kind of id.
    preloadedKitId = entry->id;
    preloadedRate = sampleRate;
    preloadedSamples = std::move(samples);
}

void MetronomeService::ActivateGuidance(const GuidanceConfig& config, bool enable, bool forPreview) {
    if (!host.IsStandalone()) return;
    if (!enable) {
        // Switching off changes flags only; the plan and samples remain until the next activation
        // replaces them.
        previewSeen.store(false, std::memory_order_relaxed);
        guidanceActive.store(false, std::memory_order_relaxed);
        guidanceTiedToPreview.store(false, std::memory_order_relaxed);
        resetPending.store(true, std::memory_order_release);
        return;
    }
    guidanceActive.store(true, std::memory_order_relaxed);
    guidanceTiedToPreview.store(forPreview, std::memory_order_relaxed);
    previewSeen.store(false, std::memory_order_relaxed);
    // A tempo that is zero, negative or not finite is replaced by the metronome's current one.
    const double tempo =
        config.tempoBpm > 0.0 && std::isfinite(config.tempoBpm) ? config.tempoBpm : EffectiveTempoBpm();
    guidanceTempoBpm = Clamp(tempo, 30.0, 300.0);
    // Guidance has no grouping and one tick per beat. With an empty pattern, a 6/8 bar still gets
    // accents on beats 0 and 3 from NormaliseBeatPattern.
    guidancePlan = std::make_shared<const BarPlan>(
        controller_detail::BuildBarPlan(config.timeSigNum, config.timeSigDen, "", config.beatPattern, "1/4"));
    // No file work here: the kit named by the config is used when it was
    // preloaded at this rate; otherwise the metronome's current samples.
    const std::string kitId = config.clickType.empty() ? clickType : config.clickType;
    const auto* entry = clickLibrary.Find(kitId);
    std::shared_ptr<const ClickSamples> samples;
    // Both the kit and the rate must match the preloaded samples, or the click would come from the
    // wrong kit or at the wrong pitch.
    if (entry != nullptr && entry->id == preloadedKitId && preloadedRate == host.GetSampleRate())
        samples = preloadedSamples;
    // The metronome's own samples also have to be at the current rate. If neither set fits, the
    // pointer stays null and Render synthesises the click.
    if (!samples && samplesRate.load() == host.GetSampleRate()) samples = clickSamplesOwner;
    guidanceSamples = std::move(samples);
    resetPending.store(true, std::memory_order_release);
}

void MetronomeService::DeactivateGuidance(bool onlyPreviewGuidance) {
    // May run on the audio thread: only flags change; the plan and samples
    // stay until the next activation replaces them on the message thread.
    if (onlyPreviewGuidance && !guidanceTiedToPreview.load(std::memory_order_relaxed)) return;
    guidanceActive.store(false, std::memory_order_relaxed);
    guidanceTiedToPreview.store(false, std::memory_order_relaxed);
    resetPending.store(true, std::memory_order_release);
}

// ---- Settings ----

std::pair<bool, bool> MetronomeService::ApplyRequest(const nlohmann::json& request) {
    // The pair returned means {state changed, settings changed}. A field of the wrong type is
    // skipped while the others still apply.
    if (!host.IsStandalone() || !request.is_object()) return {false, false};
    if (!appSettings.is_object()) appSettings = nlohmann::json::object();
    bool stateChanged = false;
    bool settingsChanged = false;
    const bool wasEnabled = enabled.load(std::memory_order_relaxed);
    bool justEnabled = false;
    auto both = [&] { stateChanged = settingsChanged = true; };
    auto number = [&](const char* key, double& out) {
        const std::optional<double> finite = json_read::OptionalFiniteNumber(request, key);
        if (finite) out = *finite;
        return finite.has_value();
    };
    double value = 0.0;
    if (number("bpm", value)) {
        const double bpm = Clamp(value, 30.0, 300.0);
        ownTempoBpm.store(bpm, std::memory_order_relaxed);
        appSettings["metronome.bpm"] = bpm;
        both();
    }
    if (const auto it = request.find("enabled"); it != request.end() && it->is_boolean()) {
        const bool on = it->get<bool>();
        enabled.store(on, std::memory_order_relaxed);
        // Whether the metronome is on is never kept in the settings, so only the state flag is
        // raised.
        appSettings.erase("metronome.enabled");
        stateChanged = true;
        // Only a change from off to on restarts the bar; sending true again leaves the position
        // alone.
        justEnabled = !wasEnabled && on;
    }
    if (number("volumeDb", value)) {
        const double db = Clamp(value, -60.0, 12.0);
        volumeDb.store(db, std::memory_order_relaxed);
        appSettings["metronome.volumeDb"] = db;
        both();
    }
    if (number("pan", value)) {
        const double p = Clamp(value, -1.0, 1.0);
        pan.store(p, std::memory_order_relaxed);
        appSettings["metronome.pan"] = p;
        both();
    }
    // Handled before clickType, so one request can add a kit and select it. In the other order the
    // lookup would miss the new kit, fall back to the first one and overwrite the selection.
    if (const auto it = request.find("clickConfig"); it != request.end() && it->is_array()) {
        appSettings["metronome.clickConfig"] = *it;
        clickLibrary.Rebuild(&appSettings["metronome.clickConfig"]);
        RefreshClickSamples(host.GetSampleRate());
        both();
    }
    if (const auto it = request.find("clickType"); it != request.end() && it->is_string()) {
        const auto text = it->get<std::string>();
        if (!text.empty()) {
            clickType = text;
            appSettings["metronome.clickType"] = text;
            RefreshClickSamples(host.GetSampleRate());
            both();
        }
    }

    // Meter.
    const auto patternIt = request.find("beatPattern");
    const bool hasPattern = patternIt != request.end() && patternIt->is_string();
    std::int32_t num = timeSigNum;
    std::int32_t den = timeSigDen;
    std::string groupingText = grouping;
    if (const auto it = request.find("timeSigNum"); it != request.end() && it->is_number_integer()) {
        // An unsigned value above the signed 64-bit range would turn negative when converted, so
        // it is limited first. 40 becomes 16 either way.
        const auto n = it->is_number_unsigned()
                           ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 16))
                           : it->get<std::int64_t>();
        num = static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 1, 16));
    }
    if (const auto it = request.find("timeSigDen"); it != request.end() && it->is_number_integer()) {
        // The limit of 1000 is not a listed denominator, so a huge value ends up as 4 like any
        // other unlisted one.
        const auto d = it->is_number_unsigned()
                           ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1000))
                           : it->get<std::int64_t>();
        den = ListedDenominator(d) ? static_cast<std::int32_t>(d) : 4;
    }
    if (const auto it = request.find("grouping"); it != request.end() && it->is_string())
        groupingText = it->get<std::string>();
    // Checked against the new beat count: going from 7 to 4 beats turns a kept "2+2+3" into an
    // empty grouping.
    groupingText = controller_detail::NormaliseGrouping(groupingText, num);
    const bool meterChanged = num != timeSigNum || den != timeSigDen || groupingText != grouping;
    // Returns whether the subdivision changed. The first two branches below ignore the answer
    // because they rebuild the plan anyway, but they must call it before RefreshBarPlan, which
    // reads the new value.
    auto subdivisionStep = [&] {
        if (const auto it = request.find("subdivision"); it != request.end() && it->is_string()) {
            auto s = controller_detail::NormaliseSubdivisionId(it->get<std::string>());
            if (s != subdivision) {
                subdivision = std::move(s);
                return true;
            }
        }
        return false;
    };
    const std::string requestedPattern = hasPattern ? patternIt->get<std::string>() : std::string();
    if (meterChanged) {
        timeSigNum = num;
        timeSigDen = den;
        grouping = groupingText;
        // Without a pattern in the request the text is empty, so the new meter gets its default
        // accents and the old pattern is not stretched over it.
        beatPattern = controller_detail::NormaliseBeatPattern(requestedPattern, num, den, grouping);
        subdivisionStep();
        RefreshBarPlan();
        StoreMeterToAppSettings();
        both();
        // A new meter starts again at beat 0. Running guidance has its own plan and is not
        // disturbed.
        if (!guidanceActive.load(std::memory_order_relaxed)) resetPending.store(true, std::memory_order_release);
    } else if (hasPattern) {
        // With the meter unchanged, the new accents take effect at the current position without a
        // restart.
        beatPattern = controller_detail::NormaliseBeatPattern(requestedPattern, num, den, grouping);
        subdivisionStep();
        RefreshBarPlan();
        StoreMeterToAppSettings();
        both();
    } else if (subdivisionStep()) {
        RefreshBarPlan();
        StoreMeterToAppSettings();
        both();
    }
    // Comes last, so the restart applies to the plan built from this same request.
    if (justEnabled) resetPending.store(true, std::memory_order_release);
    return {stateChanged, settingsChanged};
}

bool MetronomeService::ApplySettingsFromAppSettings() {
    if (!host.IsStandalone()) return false;
    if (!appSettings.is_object()) appSettings = nlohmann::json::object();
    // Kept for the comparison at the end, which tells the caller whether loading altered any
    // stored value.
    const nlohmann::json before = appSettings;
    const double bpm = NumberSetting(appSettings, "metronome.bpm", "metronomeBpm", 120.0, 30.0, 300.0);
    appSettings["metronome.bpm"] = bpm;
    ownTempoBpm.store(bpm, std::memory_order_relaxed);
    // The metronome always starts switched off, whatever an earlier session stored.
    enabled.store(false, std::memory_order_relaxed);
    appSettings.erase("metronome.enabled");
    const double db = NumberSetting(appSettings, "metronome.volumeDb", "metronomeVolumeDb", -12.0, -60.0, 12.0);
    appSettings["metronome.volumeDb"] = db;
    volumeDb.store(db, std::memory_order_relaxed);
    const double p = NumberSetting(appSettings, "metronome.pan", "metronomePan", 0.0, -1.0, 1.0);
    appSettings["metronome.pan"] = p;
    pan.store(p, std::memory_order_relaxed);

    std::string v = "kit1";
    // The first key that holds text wins, even when the text is empty; an empty one then leaves
    // clickType as it was.
    for (const char* name : {"metronome.clickType", "metronomeClickType"}) {
        const auto it = appSettings.find(name);
        if (it != appSettings.end() && it->is_string()) {
            v = it->get<std::string>();
            break;
        }
    }
    // Both of these ids now select kit1.
    if (v == "drum" || v == "click") v = "kit1";
    if (!v.empty()) clickType = v;
    appSettings["metronome.clickType"] = clickType;

    if (const auto it = appSettings.find("metronome.clickConfig"); it != appSettings.end() && it->is_array()) {
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& element : *it) {
            if (!element.is_object()) continue;
            const std::string id = json_read::TextOr(element, "id");
            const std::string low = json_read::TextOr(element, "lowPath");
            // Drops entries with the ids mapped to kit1 above when their low sample lies in kit1's
            // folder. An entry called "drum" with files of its own stays.
            if ((id == "drum" || id == "click") && low.starts_with("metronome/kit1/")) continue;
            kept.push_back(element);
        }
        if (kept.empty())
            appSettings.erase("metronome.clickConfig");
        else
            *it = std::move(kept);
    }

    // Loading and storing in turn writes the corrected meter back to the settings. Both come
    // before RefreshBarPlan, which works from the loaded members.
    LoadMeterFromAppSettings();
    StoreMeterToAppSettings();
    RefreshBarPlan();
    // Rebuilt after the clean-up above, so dropped entries do not return, and before the refresh,
    // which looks clickType up in the new list.
    clickLibrary.Rebuild(ClickConfig());
    RefreshClickSamples(host.GetSampleRate());
    return appSettings != before;
}

void MetronomeService::LoadMeterFromAppSettings() {
    // The defaults come first, so a missing or unusable key leaves a valid value: a stored
    // denominator of 6 stays at 4. The order matters, since the grouping is checked against the
    // beat count and the pattern is built from both.
    timeSigNum = 4;
    timeSigDen = 4;
    grouping.clear();
    subdivision = "1/4";
    std::string pattern;
    if (appSettings.is_object()) {
        if (const std::optional<std::int64_t> n = json_read::OptionalWholeInt64(appSettings, "metronome.timeSigNum"))
            timeSigNum = static_cast<std::int32_t>(std::clamp<std::int64_t>(*n, 1, 16));
        if (const std::optional<std::int64_t> d = json_read::OptionalWholeInt64(appSettings, "metronome.timeSigDen");
            d && ListedDenominator(*d))
            timeSigDen = static_cast<std::int32_t>(*d);
        grouping =
            controller_detail::NormaliseGrouping(json_read::TextOr(appSettings, "metronome.grouping"), timeSigNum);
        subdivision =
            controller_detail::NormaliseSubdivisionId(json_read::TextOr(appSettings, "metronome.subdivision"));
        pattern = json_read::TextOr(appSettings, "metronome.beatPattern");
    }
    beatPattern = controller_detail::NormaliseBeatPattern(pattern, timeSigNum, timeSigDen, grouping);
}

// Stores the five members as they stand, so they must already be normalised.
void MetronomeService::StoreMeterToAppSettings() {
    if (!appSettings.is_object()) appSettings = nlohmann::json::object();
    appSettings["metronome.timeSigNum"] = timeSigNum;
    appSettings["metronome.timeSigDen"] = timeSigDen;
    appSettings["metronome.grouping"] = grouping;
    appSettings["metronome.subdivision"] = subdivision;
    appSettings["metronome.beatPattern"] = beatPattern;
}

// Adds its keys to the object and leaves the others in place. The tempo is not among them.
void MetronomeService::AppendStateTo(nlohmann::json& state) const {
    state["enabled"] = enabled.load(std::memory_order_relaxed);
    state["volumeDb"] = volumeDb.load(std::memory_order_relaxed);
    state["pan"] = pan.load(std::memory_order_relaxed);
    state["clickType"] = clickType;
    state["beatPattern"] = beatPattern;
    state["timeSigNum"] = timeSigNum;
    state["timeSigDen"] = timeSigDen;
    state["grouping"] = grouping;
    state["subdivision"] = subdivision;
    nlohmann::json kits = nlohmann::json::array();
    // Only the id and label are reported; the file paths stay out of the state.
    for (const auto& entry : clickLibrary.Entries()) kits.push_back({{"id", entry.id}, {"label", entry.label}});
    state["clickTypes"] = std::move(kits);
    nlohmann::json subdivisions = nlohmann::json::array();
    for (const auto& entry : controller_detail::kMetronomeSubdivisions)
        subdivisions.push_back({{"id", std::string(entry.id)}, {"ticksPerBeat", entry.ticksPerBeat}});
    state["subdivisions"] = std::move(subdivisions);
}

}  // namespace raredazo
