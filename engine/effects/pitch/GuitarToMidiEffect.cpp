/*
 * Follows a monophonic line and writes what it hears as note and bend events, while the audio
 * itself passes through at a faded gain. Both process calls empty the event list, let BeginBlock
 * take up changed settings, run the tracker, apply the thru gain and finish with Snapshot. Tracker
 * callbacks lead to StartNote, MoveTo or NoteOffCurrent, which share currentNote_ and currentBend_
 * as the record of what the receiver was last told. Prepare has to succeed before notes are
 * tracked; until then only the thru path works.
 */
#include "engine/effects/pitch/GuitarToMidiEffect.h"

#include <algorithm>
#include <cmath>

#include "engine/effects/catalog/CabHarmonizerMidiCatalog.h"
#include "engine/effects/framework/EffectMath.h"

namespace raredazo {

namespace {

using effect_math::RoundToInt;

// Moves g toward target by at most step.
float StepToward(float g, float target, float step) {
    // The min and max stop g from overshooting, so a fade lands exactly on its target and then
    // stays there.
    if (g < target) return std::min(target, g + step);
    if (g > target) return std::max(target, g - step);
    return g;
}

}  // namespace

// The rows by name, each found by its key while compiling.
enum GuitarToMidiEffect::Row : int {
    kMode = RowOf(guitar_to_midi::kParams, "mode"),
    kBendRange = RowOf(guitar_to_midi::kParams, "bendRange"),
    kChannel = RowOf(guitar_to_midi::kParams, "channel"),
    kTranspose = RowOf(guitar_to_midi::kParams, "transpose"),
    kThreshold = RowOf(guitar_to_midi::kParams, "threshold"),
    kDynamics = RowOf(guitar_to_midi::kParams, "dynamics"),
    kLowestNote = RowOf(guitar_to_midi::kParams, "lowestNote"),
    kThru = RowOf(guitar_to_midi::kParams, "thru"),
};

GuitarToMidiEffect::GuitarToMidiEffect() {
    for (int i = 0; i < kParamCount; ++i)
        params_[static_cast<std::size_t>(i)] = guitar_to_midi::kParams[static_cast<std::size_t>(i)].defaultValue;
    notes_.currentNote = -1;
}

bool GuitarToMidiEffect::BendModeParam() const {
    return RoundToInt(params_[kMode]) == 1;
}
double GuitarToMidiEffect::BendRangeParam() const {
    // The stored value is an index, not semitones: 1 selects a range of 12. The clamp keeps the
    // table lookup in bounds.
    return guitar_to_midi::kBendRanges[static_cast<std::size_t>(std::clamp(RoundToInt(params_[kBendRange]), 0, 3))];
}
int GuitarToMidiEffect::ChannelParam() const {
    // The parameter counts channels from 1 to 16, the events from 0 to 15.
    return std::clamp(RoundToInt(params_[kChannel]), 1, 16) - 1;
}
int GuitarToMidiEffect::TransposeParam() const {
    return RoundToInt(params_[kTranspose]);
}
float GuitarToMidiEffect::ThruTarget() const {
    return params_[kThru] >= 0.5 ? 1.0f : 0.0f;
}
double GuitarToMidiEffect::LowestFrequencyParam() const {
    return pitch_tracker::kLowestNoteHz[static_cast<std::size_t>(std::clamp(RoundToInt(params_[kLowestNote]), 0, 3))];
}

void GuitarToMidiEffect::Prepare(double fs, int maxBlock) {
    // Written as a negation so that a NaN rate is refused too. A refused call leaves the earlier
    // setup untouched.
    if (maxBlock < 1 || !(fs > 0.0)) return;
    sampleRate = fs;
    maxBlockSize = maxBlock;
    scratch_.assign(static_cast<std::size_t>(maxBlock), 0.0f);
    // A full fade takes 5 ms: at 48000 Hz the step is 1/240 per sample. At 200 Hz or less the gain
    // switches in one sample.
    thruStep_ = fs > 200.0 ? static_cast<float>(200.0 / fs) : 1.0f;
    appliedThresholdDb_ = params_[kThreshold];
    tracker_.SetThresholdDb(params_[kThreshold]);
    tracker_.Prepare(fs);
    tracker_.SetLowestFrequency(LowestFrequencyParam());
    prepared_ = true;
    Reset();
}

void GuitarToMidiEffect::Reset() {
    tracker_.Reset();
    currentNote_ = -1;
    currentVelocity_ = 0;
    currentBend_ = 0;
    // The applied copies take the present parameters, so the next BeginBlock sees no change and
    // has no note to restart. The thru gain likewise starts at its target instead of fading.
    bendMode_ = BendModeParam();
    bendRange_ = BendRangeParam();
    channel_ = ChannelParam();
    transpose_ = TransposeParam();
    thruGain_ = ThruTarget();
    notes_.count = 0;
    notes_.currentNote = -1;
    notes_.velocity = 0;
    notes_.channel = static_cast<std::uint8_t>(channel_);
    notes_.bend = 0;
}

// Only stores the value. Most settings reach the notes through BeginBlock; dynamics is read at
// each note start and thru at each block's gain loop. Unknown keys and non-finite values are
// ignored.
void GuitarToMidiEffect::SetParam(const std::string& key, double value) {
    if (!std::isfinite(value)) return;
    for (std::size_t i = 0; i < guitar_to_midi::kParams.size(); ++i) {
        const EffectParamSpec& row = guitar_to_midi::kParams[i];
        if (key != row.key) continue;
        StoreParam(row, value, params_[i]);
        return;
    }
}

double GuitarToMidiEffect::GetParam(const std::string& key) const {
    for (std::size_t i = 0; i < guitar_to_midi::kParams.size(); ++i) {
        if (key == guitar_to_midi::kParams[i].key) return params_[i];
    }
    // Two read-only keys report live state; currentNote is -1 while nothing sounds.
    if (key == "currentNote") return currentNote_;
    if (key == "currentBend") return currentBend_;
    return 0.0;
}

void GuitarToMidiEffect::Push(NoteEvent::Type type, int note, int velocity, int value, int offset) {
    // A full list drops the event, so callers that need two places ask FreePlaces first.
    if (notes_.count >= NoteBlock::kMaxEvents) return;
    NoteEvent& e = notes_.events[static_cast<std::size_t>(notes_.count++)];
    e.type = static_cast<std::uint8_t>(type);
    // Uses the applied channel, not the parameter, so the end of a note goes to the channel it was
    // started on.
    e.channel = static_cast<std::uint8_t>(channel_);
    e.note = static_cast<std::uint8_t>(std::clamp(note, 0, 127));
    e.velocity = static_cast<std::uint8_t>(std::clamp(velocity, 0, 127));
    e.value = static_cast<std::int16_t>(std::clamp(value, -8192, 8191));
    e.offset = offset;
}

void GuitarToMidiEffect::NoteOffCurrent(int offset) {
    // With no note sounding this does nothing, so callers need not check first.
    if (currentNote_ < 0) return;
    Push(NoteEvent::Type::NoteOff, currentNote_, 0, 0, offset);
    currentNote_ = -1;
}

void GuitarToMidiEffect::BeginBlock() {
    notes_.count = 0;
    if (!prepared_) return;
    if (params_[kThreshold] != appliedThresholdDb_) {
        appliedThresholdDb_ = params_[kThreshold];
        tracker_.SetThresholdDb(appliedThresholdDb_);
    }
    const double lowest = LowestFrequencyParam();
    if (lowest != tracker_.LowestFrequency()) {
        // The note is ended before the tracker is given its new range, at the first sample of the
        // block.
        NoteOffCurrent(0);
        tracker_.SetLowestFrequency(lowest);
    }
    const bool bendMode = BendModeParam();
    const double bendRange = BendRangeParam();
    const int channel = ChannelParam();
    const int transpose = TransposeParam();
    // The order matters here: the old note ends and the bend is centred while channel_ still holds
    // the old channel. Only then are the new settings copied, and a note the tracker still holds
    // is started again under them.
    if (bendMode != bendMode_ || bendRange != bendRange_ || channel != channel_ || transpose != transpose_) {
        NoteOffCurrent(0);
        if (currentBend_ != 0) {
            Push(NoteEvent::Type::PitchBend, 0, 0, 0, 0);
            currentBend_ = 0;
        }
        bendMode_ = bendMode;
        bendRange_ = bendRange;
        channel_ = channel;
        transpose_ = transpose;
        if (tracker_.NoteOn()) StartNote(tracker_.CurrentNote(), tracker_.Velocity(), 0);
    }
}

void GuitarToMidiEffect::Track(const float* mono, int count, int blockOffset) {
    tracker_.Process(mono, count, [this, blockOffset](const NoteTracker::Event& e) {
        switch (e.kind) {
            case NoteTracker::Event::Kind::Start:
                // The tracker counts samples from the start of the piece it was given; blockOffset
                // turns that into a position in the whole block.
                StartNote(e.note, e.velocity, blockOffset + e.sample);
                break;
            case NoteTracker::Event::Kind::Move:
                MoveTo(e.note, blockOffset + e.sample, e.jump);
                break;
            case NoteTracker::Event::Kind::End:
                NoteOffCurrent(blockOffset + e.sample);
                break;
        }
    });
}

void GuitarToMidiEffect::StartNote(double note, float velocity, int offset) {
    // Ending the previous note first keeps one note sounding at a time, even if the new one turns
    // out to be unplayable.
    NoteOffCurrent(offset);
    const double a = transpose_ + note;
    const int e = RoundToInt(a);
    // A transposed note outside 0 to 127 is not sent. currentNote_ is then -1, so MoveTo ignores
    // its movements until another start.
    if (e < 0 || e > 127) return;
    const double dynamics = params_[kDynamics];
    const double v = std::clamp(static_cast<double>(velocity), 0.0, 1.0);
    constexpr double kPivot = 0.7857142857142857;
    // Dynamics scales the velocity's distance from the pivot, which is 99/126. At 0 every note
    // gets 1 + 99 = 100; at 1 a tracked velocity of 0.5 gives 1 + 63 = 64.
    currentVelocity_ = std::clamp(1 + RoundToInt((dynamics * (v - kPivot) + kPivot) * 126.0), 1, 127);
    if (bendMode_) {
        // The bend carries what rounding left over: 0.25 semitones above the note with a range of
        // 2 gives 0.25 * 8192 / 2 = 1024. It is queued before the note-on so that the note starts
        // in tune.
        const int b = std::clamp(RoundToInt((a - e) * 8192.0 / bendRange_), -8192, 8191);
        if (b != currentBend_) {
            Push(NoteEvent::Type::PitchBend, 0, 0, b, offset);
            currentBend_ = b;
        }
    } else if (currentBend_ != 0) {
        Push(NoteEvent::Type::PitchBend, 0, 0, 0, offset);
        currentBend_ = 0;
    }
    Push(NoteEvent::Type::NoteOn, e, currentVelocity_, 0, offset);
    currentNote_ = e;
}

void GuitarToMidiEffect::MoveTo(double note, int offset, bool jump) {
    if (currentNote_ < 0) return;
    const double a = transpose_ + note;
    const int d = RoundToInt(a);
    const double distance = std::fabs(a - currentNote_);
    if (bendMode_) {
        // Bending goes on until the pitch is 0.3 semitones past the range, or the tracker reports
        // a jump. With range 2 and note 60, a pitch of 62.25 still bends, held at the upper limit
        // of 8191, while 62.4 starts note 62.
        if ((jump || distance > bendRange_ + 0.3) && d != currentNote_) {
            LegatoTo(d, a, offset);
            return;
        }
        const int b = std::clamp(RoundToInt((a - currentNote_) * 8192.0 / bendRange_), -8192, 8191);
        // This is about a hundredth of a semitone in bend units: 41 for a range of 2, 2 for a
        // range of 48. Comparing with the last bend sent lets a slow drift add up until it is
        // worth an event.
        const int minStep = std::max(1, RoundToInt(81.92 / bendRange_));
        if (std::abs(b - currentBend_) >= minStep) {
            Push(NoteEvent::Type::PitchBend, 0, 0, b, offset);
            currentBend_ = b;
        }
        return;
    }
    // Rounding alone would switch at half a semitone and chatter there. From note 60, a pitch of
    // 60.6 keeps the note and 60.75 moves to 61; a jump skips the distance test but still needs a
    // different note.
    if (d == currentNote_ || !(jump || distance > 0.7)) return;
    if (d < 0 || d > 127) {
        NoteOffCurrent(offset);
        return;
    }
    // The new note starts before the old one stops. Without room for both,
    // the old note's end goes out so that nothing hangs downstream; the
    // snapshot then tells a late reader which note sounds.
    const int old = currentNote_;
    if (FreePlaces() >= 2) Push(NoteEvent::Type::NoteOn, d, currentVelocity_, 0, offset);
    Push(NoteEvent::Type::NoteOff, old, 0, 0, offset);
    currentNote_ = d;
}

void GuitarToMidiEffect::LegatoTo(int n, double a, int offset) {
    if (n < 0 || n > 127) {
        NoteOffCurrent(offset);
        return;
    }
    if (bendMode_) {
        // The bend is now measured from the new note, and sent ahead of it without the minimum
        // step. For a pitch of 62.4, note 62 and range 2 it is 1638.
        currentBend_ = std::clamp(RoundToInt((a - n) * 8192.0 / bendRange_), -8192, 8191);
        Push(NoteEvent::Type::PitchBend, 0, 0, currentBend_, offset);
    }
    const int old = currentNote_;
    // Room is counted after the bend has taken its place. The new note keeps the old one's
    // velocity, since no fresh attack was measured.
    if (FreePlaces() >= 2) Push(NoteEvent::Type::NoteOn, n, currentVelocity_, 0, offset);
    if (old >= 0) Push(NoteEvent::Type::NoteOff, old, 0, 0, offset);
    currentNote_ = n;
}

// Has to run after the block's last event, so that its fields describe the state the block ends
// in.
void GuitarToMidiEffect::Snapshot() {
    notes_.currentNote = currentNote_;
    notes_.velocity = static_cast<std::uint8_t>(currentNote_ >= 0 ? currentVelocity_ : 0);
    notes_.channel = static_cast<std::uint8_t>(channel_);
    notes_.bend = static_cast<std::int16_t>(currentBend_);
}

// Audio thread: no allocation, no lock.
void GuitarToMidiEffect::Process(float** in, float** out, int n) {
    // The events of an earlier call must never be read as this call's.
    notes_.count = 0;
    if (out == nullptr || n <= 0) return;
    BeginBlock();

    const float* left = in != nullptr ? in[0] : nullptr;
    const float* right = in != nullptr ? in[1] : nullptr;
    // The scratch buffer is empty before Prepare, which skips tracking. Afterwards its size splits
    // a longer block into pieces.
    const int chunk = static_cast<int>(scratch_.size());
    if (chunk > 0) {
        for (int start = 0; start < n; start += chunk) {
            const int count = std::min(chunk, n - start);
            float* m = scratch_.data();
            for (int j = 0; j < count; ++j) {
                const int i = start + j;
                if (left != nullptr && right != nullptr) {
                    m[j] = (left[i] + right[i]) * 0.5f;
                } else if (left != nullptr) {
                    m[j] = left[i];
                } else if (right != nullptr) {
                    m[j] = 0.5f * right[i];
                } else {
                    m[j] = 0.0f;
                }
            }
            // Tracking reads the input before the loop below writes any output, so both may share
            // buffers.
            Track(m, count, start);
        }
    }

    const float target = ThruTarget();
    float g = thruGain_;
    float* outL = out[0];
    float* outR = out[1];
    const float* srcR = right != nullptr ? right : left;
    for (int j = 0; j < n; ++j) {
        g = StepToward(g, target, thruStep_);
        const float l = left != nullptr ? g * left[j] : 0.0f;
        if (outL != nullptr) outL[j] = l;
        if (outR != nullptr) {
            if (outL != nullptr && right == nullptr) {
                // Reuses the finished sample: if out[0] is the left input buffer, left[j] has
                // already been scaled, and reading it again would apply the gain twice.
                outR[j] = l;
            } else {
                outR[j] = srcR != nullptr ? g * srcR[j] : 0.0f;
            }
        }
    }
    // Kept across blocks so that a fade longer than one block continues where it stopped.
    thruGain_ = g;
    Snapshot();
}

// Audio thread: no allocation, no lock.
void GuitarToMidiEffect::ProcessMono(float* in, float* out, int n) {
    notes_.count = 0;
    if (out == nullptr || n <= 0) return;
    BeginBlock();
    // The input is already mono, so it goes to the tracker whole, without the scratch buffer.
    if (prepared_) Track(in, n, 0);
    const float target = ThruTarget();
    float g = thruGain_;
    for (int j = 0; j < n; ++j) {
        g = StepToward(g, target, thruStep_);
        out[j] = in != nullptr ? g * in[j] : 0.0f;
    }
    thruGain_ = g;
    Snapshot();
}

}  // namespace raredazo
