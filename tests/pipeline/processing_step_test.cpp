#include "pipeline/processing_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "audio/source_feed.h"
#include "reference/clock_lock.h"
#include "support/loop_rig.h"

// Frames stepped on a simulated clock: each test says when every buffer
// arrives and steps what is ready then, so the figures are the same on any
// machine and under any sanitizer.

namespace {

using Kind = StepResult::Kind;
constexpr std::int64_t kMs = 1000000;

class Step : public LoopRig {
protected:
    // Steps every frame ready at `now_ns`; the events of those processed,
    // in order, are appended to `events` when given. The step that ended it
    // is kept in `last`.
    std::size_t drain(ProcessingStep& step, std::int64_t now_ns, std::vector<VadEvent>* events = nullptr) {
        std::size_t done = 0;
        for (;;) {
            last = step.step(now_ns);
            if (last.kind != Kind::Processed) return done;
            ++done;
            if (events != nullptr) events->push_back(last.event);
        }
    }
    StepResult last;
};

// Pairing by graph time. Every sample carries its own time (modulo 30000)
// as its value, so a frame shows which times it holds.
struct Pair {
    SampleTime t;
    std::vector<std::int16_t> mic;
    std::vector<std::int16_t> reference;  // empty: no render call
};

class PairProbe : public FrameProbe {
public:
    void on_frame(SampleTime t, const std::int16_t* mic, const std::int16_t* reference,
                  const std::int16_t*) override {
        Pair p{t, std::vector<std::int16_t>(mic, mic + 160), {}};
        if (reference != nullptr) p.reference.assign(reference, reference + 160);
        pairs.push_back(std::move(p));
    }
    std::vector<Pair> pairs;
};

std::int16_t stamp_of(SampleTime t) { return static_cast<std::int16_t>(t % 30000); }

// The samples of [from, to), each holding its time.
void push_span(TimedRing& ring, SampleTime from, SampleTime to) {
    Samples s(static_cast<std::size_t>(to - from));
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = stamp_of(from + static_cast<SampleTime>(i));
    ASSERT_TRUE(ring.push(s.data(), static_cast<std::uint32_t>(s.size()), from));
}

// A server cycle of 512 frames at 48 kHz: 170 or 171 samples here.
SampleTime cycle_start(int k) { return 1000000 + k * 512 / 3; }

struct AlignmentCase {
    const char* name;
    bool reference_first;  // the monitor's callback runs first in each cycle
    int microphone_gap;    // a cycle the microphone loses (-1: none)
    int reference_gap;     // a cycle the monitor loses (-1: none)
    int reference_from;    // the first cycle the monitor delivers
    int reference_until;   // the cycle from which it delivers nothing more
    friend void PrintTo(const AlignmentCase& c, std::ostream* os) { *os << c.name; }

    bool delivers(int k) const { return k != reference_gap && k >= reference_from && k < reference_until; }
};

class Alignment : public Step, public ::testing::WithParamInterface<AlignmentCase> {};

TEST_P(Alignment, EachFrameGetsTheReferenceOfItsOwnTime) {
    const AlignmentCase& c = GetParam();
    constexpr int kCycles = 60;
    PairProbe probe;
    ProcessingStep step(apm, vad, *server, *raw, *ref, 0, true, StepOutputs{&probe});
    std::size_t mic_samples = 0;
    for (int k = 0; k < kCycles; ++k) {
        // The cycle's buffers arrive at its end.
        const std::int64_t now = (cycle_start(k + 1) - cycle_start(0)) * 62500;
        if (c.reference_first && c.delivers(k)) {
            ASSERT_NO_FATAL_FAILURE(push_span(*ref, cycle_start(k), cycle_start(k + 1)));
        }
        if (k != c.microphone_gap) {
            ASSERT_NO_FATAL_FAILURE(push_span(*raw, cycle_start(k), cycle_start(k + 1)));
            mic_samples += static_cast<std::size_t>(cycle_start(k + 1) - cycle_start(k));
        }
        // The loop looks between the two callbacks of the cycle.
        drain(step, now);
        if (!c.reference_first && c.delivers(k)) {
            ASSERT_NO_FATAL_FAILURE(push_span(*ref, cycle_start(k), cycle_start(k + 1)));
            drain(step, now);
        }
    }
    // Long after: whatever still waits goes ahead.
    drain(step, (cycle_start(kCycles) - cycle_start(0)) * 62500 + 1000 * kMs);

    auto delivered = [&](SampleTime at) {
        for (int k = 0; k < kCycles; ++k) {
            if (at >= cycle_start(k) && at < cycle_start(k + 1)) return c.delivers(k);
        }
        return false;
    };
    ASSERT_EQ(probe.pairs.size(), mic_samples / 160);
    int rendered = 0, expected = 0, with_silence = 0;
    for (const Pair& p : probe.pairs) {
        SCOPED_TRACE(p.t);
        EXPECT_EQ(p.mic[0], stamp_of(p.t)) << "the frame's time is the time of its first sample";
        // Each microphone sample's own time (a frame may span a lost cycle).
        SampleTime times[160];
        for (std::size_t i = 0; i < 160; ++i) times[i] = p.t + (p.mic[i] - stamp_of(p.t) + 30000) % 30000;
        bool complete = true, before = false, after = false;
        for (const SampleTime at : times) complete = complete && delivered(at);
        for (SampleTime at = cycle_start(0); at < p.t; ++at) before = before || delivered(at);
        for (SampleTime at = times[159] + 1; at < cycle_start(kCycles); ++at) after = after || delivered(at);
        // Complete, or a gap in a reference that ran before and goes on
        // after; not the frame looked at before the reference's first
        // buffer ever came (a stream that has not begun may never begin).
        const bool first_look = !c.reference_first && times[159] < cycle_start(1);
        const bool due = (complete || (before && after)) && !first_look;
        expected += due;
        if (p.reference.empty()) {
            EXPECT_FALSE(due) << "no render call, though the reference ran";
            continue;
        }
        ++rendered;
        EXPECT_TRUE(due) << "a render call where the reference had not begun or had stopped";
        for (std::size_t i = 0; i < 160; ++i) {
            const SampleTime at = times[i];
            ASSERT_EQ(p.reference[i], delivered(at) ? stamp_of(at) : 0) << "sample " << i << ": another time";
        }
        with_silence += !complete;
    }
    std::printf("%s: %zu frames, %d with a render call (%d with silence for lost time), %d due\n", c.name,
                probe.pairs.size(), rendered, with_silence, expected);
    EXPECT_EQ(rendered, expected) << "a monitor whose buffer comes after the microphone's is waited for";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Alignment,
    ::testing::Values(AlignmentCase{"monitor_first", true, -1, -1, 0, 1000},
                      AlignmentCase{"microphone_first", false, -1, -1, 0, 1000},
                      AlignmentCase{"microphone_loses_a_cycle", true, 20, -1, 0, 1000},
                      AlignmentCase{"microphone_first_loses_a_cycle", false, 20, -1, 0, 1000},
                      AlignmentCase{"monitor_loses_a_cycle", true, -1, 20, 0, 1000},
                      AlignmentCase{"monitor_starts_late", true, -1, -1, 15, 1000},
                      AlignmentCase{"monitor_stops", false, -1, -1, 0, 30}),
    [](const auto& info) { return std::string(info.param.name); });

// A reference backlog older than the microphone (a monitor that started
// delivering long before the first microphone buffer) is dropped, not
// paired by arrival with the first microphone frames.
TEST_F(Step, ReferenceOlderThanTheMicrophoneIsNeverPaired) {
    PairProbe probe;
    ASSERT_NO_FATAL_FAILURE(push_span(*ref, cycle_start(0), cycle_start(30)));
    ProcessingStep step(apm, vad, *server, *raw, *ref, 0, true, StepOutputs{&probe});
    ASSERT_NO_FATAL_FAILURE(push_span(*raw, cycle_start(20), cycle_start(30)));
    drain(step, 0);
    ASSERT_EQ(probe.pairs.size(), static_cast<std::size_t>(cycle_start(30) - cycle_start(20)) / 160);
    for (const Pair& p : probe.pairs) {
        ASSERT_EQ(p.reference.size(), 160u);
        EXPECT_EQ(p.reference[0], p.mic[0]);
    }
    EXPECT_LT(ref->available(), 160u) << "one reference frame per microphone frame, the rest dropped";
}

// A reference stream that stops without a sign (no stamps to tell it by,
// its last buffer within two of its own of the microphone's) is waited for
// at most the bound for each frame; once the microphone is further ahead,
// the rule sees it has stopped and no frame waits.
TEST_F(Step, AReferenceThatStopsWithoutASignIsWaitedForAtMostTheBound) {
    PairProbe probe;
    ProcessingStep step(apm, vad, *server, *raw, *ref, 0, true, StepOutputs{&probe});
    ASSERT_NO_FATAL_FAILURE(push_span(*ref, 0, 480));
    ASSERT_NO_FATAL_FAILURE(push_span(*raw, 0, 640));
    EXPECT_EQ(drain(step, 0), 3u);
    EXPECT_EQ(last.kind, Kind::WaitingForReference);
    EXPECT_EQ(last.deadline_ns, ProcessingStep::kLongestReferenceWaitNs);
    EXPECT_EQ(drain(step, ProcessingStep::kLongestReferenceWaitNs - 1), 0u);
    EXPECT_EQ(drain(step, ProcessingStep::kLongestReferenceWaitNs), 1u);
    EXPECT_EQ(last.kind, Kind::WaitingForMicrophone);
    ASSERT_EQ(probe.pairs.size(), 4u);
    EXPECT_TRUE(probe.pairs[3].reference.empty()) << "a render call for reference that never came";

    // The next frame waits its own bound, from when it first waited.
    ASSERT_NO_FATAL_FAILURE(push_span(*raw, 640, 800));
    const std::int64_t t1 = 5 * ProcessingStep::kLongestReferenceWaitNs;
    EXPECT_EQ(drain(step, t1), 0u);
    EXPECT_EQ(last.deadline_ns, t1 + ProcessingStep::kLongestReferenceWaitNs);
    // More than two reference buffers behind: stopped, nothing waits.
    ASSERT_NO_FATAL_FAILURE(push_span(*raw, 800, 1600));
    EXPECT_EQ(drain(step, t1 + 1), 6u);
    EXPECT_EQ(last.kind, Kind::WaitingForMicrophone);
}

// A full ring is reported by the processing thread, not by the stream's
// real-time callback: the refused samples summed, a line at most once a
// second, none lost from the count.
struct RefusalCase {
    const char* name;
    bool reference;  // the monitor's ring, else the microphone's
    bool gaps;       // refused for want of an anchor slot, else a full ring
    const char* line;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refusals : public Step, public ::testing::WithParamInterface<RefusalCase> {
protected:
    // Refuses `count` samples of the ring in the case's way; false if it took them.
    static bool refuse(TimedRing& ring, bool gaps, std::uint32_t count, SampleTime& t) {
        const Samples s(count, 0);
        if (gaps) t += 1000;  // a lost stretch before each buffer
        return !ring.push(s.data(), count, t);
    }
    // The counts of the lines printed, each checked against the case's text.
    static std::vector<unsigned long long> counts(const std::string& err, const char* text) {
        std::vector<unsigned long long> out;
        std::istringstream lines(err);
        std::string line;
        while (std::getline(lines, line)) {
            unsigned long long n = 0;
            EXPECT_EQ(std::sscanf(line.c_str(), (std::string(text) + ", dropping %llu samples").c_str(), &n), 1)
                << line;
            out.push_back(n);
        }
        return out;
    }
};

TEST_P(Refusals, AreReportedWithTheirCauseSummedAtMostOnceASecond) {
    const RefusalCase& c = GetParam();
    TimedRing& ring = c.reference ? *ref : *raw;
    SampleTime t = 0;
    if (c.gaps) {
        const Samples one(10, 0);
        for (std::size_t i = 0; i < TimedRing::kAnchors; ++i, t += 1000) ASSERT_TRUE(ring.push(one.data(), 10, t));
    } else {
        const Samples full(32768, 0);
        ASSERT_TRUE(ring.push(full.data(), static_cast<std::uint32_t>(full.size()), 0));
        t = 32768;
    }
    EXPECT_TRUE(refuse(ring, c.gaps, 100, t));
    EXPECT_TRUE(refuse(ring, c.gaps, 50, t));
    const std::uint32_t later = c.gaps ? 40 : 40000;
    testing::internal::CaptureStderr();
    ProcessingStep step(apm, vad, *server, *raw, *ref, 0);
    drain(step, 0);
    // Refused whatever the ring holds by then, within the first line's second.
    EXPECT_TRUE(refuse(ring, c.gaps, later, t));
    drain(step, 500 * kMs);
    drain(step, 1000 * kMs - 1);
    EXPECT_EQ(counts(testing::internal::GetCapturedStderr(), c.line), std::vector<unsigned long long>{150})
        << "the first line at once, the rest held for a second";
    testing::internal::CaptureStderr();
    drain(step, 1000 * kMs);
    drain(step, 1500 * kMs);
    EXPECT_EQ(counts(testing::internal::GetCapturedStderr(), c.line), std::vector<unsigned long long>{later});
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(RefusalCase{"microphone_ring_full", false, false, "[capture] Ring buffer overflow"},
                      RefusalCase{"reference_ring_full", true, false, "[monitor] Ring buffer overflow"},
                      RefusalCase{"reference_gaps_unread", true, true, "[monitor] Too many gaps unread in the ring"}),
    [](const auto& info) { return std::string(info.param.name); });

// The very first far-end words after start reach the microphone as echo
// before the canceller has heard anything: they must not open an utterance.
// A user speaking over them is still heard once the canceller has learned.
struct FirstEchoCase {
    const char* name;
    // Where the user starts speaking over the far end's first words, in
    // frames from the start (0: not at all); the far end begins at frame 200.
    std::size_t near_frame;
    // Heard from the pre-roll on: the start comes within the pre-roll of the
    // onset. Not while the output is still muted for the delay's measurement
    // (the far end's first half second or so).
    bool from_the_preroll;
    // The room's floor: with some, the far end turns new just after the
    // user's first word.
    std::uint32_t floor_seed = 1;
    friend void PrintTo(const FirstEchoCase& c, std::ostream* os) { *os << c.name; }
};

class FirstEcho : public Step, public ::testing::WithParamInterface<FirstEchoCase> {};

TEST_P(FirstEcho, OpensNoUtteranceButTheUserIsHeard) {
    const FirstEchoCase& c = GetParam();
    // The far end begins 2 s in, as an assistant's answer right after start
    // (the detector has learned the quiet room by then).
    Samples far(32000, 0);
    const Samples phrase = read_wav(fixture_path("phrase2.wav"));
    far.insert(far.end(), phrase.begin(), phrase.end());
    far.resize(far.size() + 3 * 16000, 0);
    far.resize(far.size() / 320 * 320);
    // The room: the loudspeaker's echo 40 ms late at unity gain over a
    // -60 dBFS floor, and the user (another voice, louder).
    const Samples near = read_wav(fixture_path("phrase1.wav"));
    const std::size_t near_at = c.near_frame * 160;
    Samples mic(far.size());
    std::uint32_t seed = c.floor_seed;
    for (std::size_t i = 0; i < mic.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        double v = static_cast<double>(static_cast<int>(seed >> 16) % 65) - 32;
        if (i >= 640) v += far[i - 640];
        if (near_at != 0 && i >= near_at && i - near_at < near.size()) v += 1.5 * near[i - near_at];
        mic[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    // The most sensitive detector, as assistants that want every word set it.
    VadDetector::Config sensitive;
    sensitive.aggressiveness = 0;
    VadDetector vad0(sensitive);
    ASSERT_TRUE(vad0.initialize());
    ProcessingStep step(apm, vad0, *server, *raw, *ref, 0);
    // One quiet frame before the client starts capture.
    const Samples quiet(160, 0);
    ASSERT_TRUE(ref->push(quiet.data(), 160));
    ASSERT_TRUE(raw->push(quiet.data(), 160));
    ASSERT_EQ(drain(step, 0), 1u);
    ASSERT_NO_FATAL_FAILURE(arm_capture());
    // 20 ms buffers, the reference's first.
    std::vector<VadEvent> events;
    // A start deferred begins its utterance where it came due.
    int first_deferred = -1;
    for (std::size_t at = 0; at < mic.size(); at += 320) {
        ASSERT_TRUE(ref->push(far.data() + at, 320));
        ASSERT_TRUE(raw->push(mic.data() + at, 320));
        drain(step, static_cast<std::int64_t>(at + 480) * 62500, &events);
        if (first_deferred < 0 && std::find(events.begin(), events.end(), VadEvent::SpeechStart) != events.end()) {
            first_deferred = vad0.deferred_frames();
        }
    }
    ASSERT_EQ(events.size(), mic.size() / 160);
    int starts = 0;
    std::size_t first_start = 0;
    for (std::size_t f = 0; f < events.size(); ++f) {
        if (events[f] != VadEvent::SpeechStart) continue;
        if (starts++ == 0) first_start = f - static_cast<std::size_t>(first_deferred);
    }
    std::printf("%s: %d starts, the first at frame %zu\n", c.name, starts, first_start);
    if (c.near_frame == 0) {
        EXPECT_EQ(starts, 0) << "the echo of the first far-end words opened an utterance";
    } else {
        ASSERT_GE(starts, 1) << "the user was not heard";
        EXPECT_GE(first_start, c.near_frame);
        const std::size_t within = c.from_the_preroll ? static_cast<std::size_t>(VadDetector::Config{}.preroll_ms / 10)
                                                      : near.size() / 160;
        EXPECT_LT(first_start, c.near_frame + within) << "the start of what the user said is lost";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FirstEcho,
                         ::testing::Values(FirstEchoCase{"echo_alone", 0, false},
                                           FirstEchoCase{"user_over_its_first_words", 230, false},
                                           FirstEchoCase{"user_one_second_in", 300, true},
                                           FirstEchoCase{"user_one_second_in_as_the_far_end_turns_new", 300, true, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two drivers, each with its own crystal: the microphone and the reference
// each deliver a server cycle of 512 frames at 48 kHz by their own clock, with
// stamps on the one clock both are measured by. The microphone hears the
// reference directly, so the lag of the reference handed to the canceller
// behind the microphone shows what the pairing did with the drift.
struct ClockCase {
    const char* name;
    double mic_ppm;
    double ref_ppm;
    bool same_stamps;  // one driver: both streams in the same cycles
    bool lock;
    int mic_gap;  // cycle the microphone loses (-1: none)
    int ref_gap;  // cycle the reference loses (-1: none)
    friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }
};

// A band-limited signal defined at every instant, so each stream can sample
// it at the instants of its own clock.
class Signal {
public:
    Signal() {
        std::uint32_t seed = 12345;
        auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
        };
        for (auto& t : tones) t = Tone{150.0 + next() * 3800.0, next() * 6.283185307179586};
    }
    std::int16_t at(double seconds) const {
        double v = 0;
        for (const Tone& t : tones) v += std::sin(6.283185307179586 * t.hz * seconds + t.phase);
        return static_cast<std::int16_t>(v * 1000.0);
    }

private:
    struct Tone {
        double hz, phase;
    };
    Tone tones[24];
};

class ClockDriver {
public:
    ClockDriver(double ppm, double phase_ns) : rate(16000.0 * (1.0 + ppm * 1e-6)), phase(phase_ns) {}
    // Cycle k's first sample index and its start on the common clock, in ns.
    std::int64_t first(int k) const { return static_cast<std::int64_t>(k) * 512 / 3; }
    double start_ns(int k) const { return phase + static_cast<double>(first(k)) / rate * 1e9; }
    double sample_seconds(std::int64_t n) const { return phase * 1e-9 + static_cast<double>(n) / rate; }

private:
    double rate;
    double phase;
};

class TwoClocks : public Step, public ::testing::WithParamInterface<ClockCase> {};

// The lag (in samples, to a fraction by the peak's parabola) at which the
// reference best matches the microphone over frames [from, from + count),
// searched over [lo, hi].
double best_lag(const std::vector<Pair>& pairs, std::size_t from, std::size_t count, int lo, int hi) {
    std::vector<double> mic, ref;
    for (std::size_t f = from; f < from + count; ++f) {
        for (std::size_t i = 0; i < 160; ++i) {
            mic.push_back(pairs[f].mic[i]);
            ref.push_back(pairs[f].reference.empty() ? 0.0 : pairs[f].reference[i]);
        }
    }
    auto corr = [&](int lag) {
        double c = 0;
        for (std::size_t n = static_cast<std::size_t>(std::max(0, -lo)); n + static_cast<std::size_t>(std::max(0, hi)) < mic.size(); ++n) {
            c += mic[n] * ref[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(n) + lag)];
        }
        return c;
    };
    int best = lo;
    double best_c = -1e300;
    for (int lag = lo; lag <= hi; ++lag) {
        const double c = corr(lag);
        if (c > best_c) {
            best_c = c;
            best = lag;
        }
    }
    if (best == lo || best == hi) return best;
    const double a = corr(best - 1), b = best_c, c = corr(best + 1);
    return best + 0.5 * (a - c) / (a - 2 * b + c);
}

TEST_P(TwoClocks, TheReferenceFollowsTheMicrophonesClock) {
    const ClockCase& c = GetParam();
    constexpr int kSeconds = 70;  // the drift is first logged after a minute
    const Signal signal;
    const ClockDriver mic(c.mic_ppm, 1e9);
    // Another driver's cycles start at other instants.
    const ClockDriver refd(c.ref_ppm, c.same_stamps ? 1e9 : 1e9 + 3.3e6);
    PairProbe probe;
    testing::internal::CaptureStdout();
    ProcessingStep step(apm, vad, *server, *raw, *ref, 0, c.lock, StepOutputs{&probe});

    auto push_cycle = [&](TimedRing& ring, const ClockDriver& d, int k) {
        Samples s(static_cast<std::size_t>(d.first(k + 1) - d.first(k)));
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = signal.at(d.sample_seconds(d.first(k) + static_cast<std::int64_t>(i)));
        const auto ns = static_cast<std::int64_t>(d.start_ns(k));
        ASSERT_TRUE(ring.push(s.data(), static_cast<std::uint32_t>(s.size()), ns / 62500, ns));
    };
    // Each buffer arrives at the end of its driver's cycle, on the clock both
    // are stamped by, and the loop looks at once; under one driver the
    // microphone's callback runs first, so its frame waits for the reference.
    int km = 0, kr = 0;
    const int cycles = kSeconds * 48000 / 512;
    // The reference goes on until the microphone's last cycle is covered.
    while (km < cycles || refd.start_ns(kr) < mic.start_ns(km)) {
        const double mic_due = mic.start_ns(km + 1), ref_due = refd.start_ns(kr + 1);
        if (ref_due < mic_due || km == cycles) {
            if (kr != c.ref_gap) {
                ASSERT_NO_FATAL_FAILURE(push_cycle(*ref, refd, kr));
            }
            ++kr;
            drain(step, static_cast<std::int64_t>(ref_due));
        } else {
            if (km != c.mic_gap) {
                ASSERT_NO_FATAL_FAILURE(push_cycle(*raw, mic, km));
            }
            ++km;
            drain(step, static_cast<std::int64_t>(mic_due));
        }
    }
    drain(step, static_cast<std::int64_t>(mic.start_ns(km + 1)) + 1000 * kMs);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_LT(raw->available(), 160u);

    ASSERT_GT(probe.pairs.size(), static_cast<std::size_t>(kSeconds - 1) * 100);
    // Lag per second, from 20 s on (the lock pulls in over the first seconds).
    std::vector<double> lags;
    for (std::size_t f = 2000; f + 100 <= probe.pairs.size(); f += 100) {
        lags.push_back(best_lag(probe.pairs, f, 100, -300, 300));
    }
    const auto [lo, hi] = std::minmax_element(lags.begin(), lags.end());
    std::printf("%s: lag %.2f..%.2f samples from 20 s on\n", c.name, *lo, *hi);
    if (!c.lock && !c.same_stamps) {
        // Counted from the start and never locked: the lag moves at the drift.
        const double expected = std::fabs(c.mic_ppm - c.ref_ppm) * 1e-6 * 16000.0 * static_cast<double>(lags.size() - 1);
        EXPECT_NEAR(*hi - *lo, expected, 1.0);
        EXPECT_NE(log.find("[main] Echo reference: two clocks, not locked"), std::string::npos) << log;
        return;
    }
    // Within a few tenths of a sample throughout. A lost cycle on either
    // side moves the reference by nothing (the microphone's is bridged
    // through the resampler, the rounding of its length included); what is
    // left is the lock's own wander.
    EXPECT_LE(*hi - *lo, 0.3) << "the reference slews with the clock: no step, no wander";
    if (c.same_stamps) {
        // The first frame comes before the reference has begun.
        EXPECT_TRUE(probe.pairs[0].reference.empty());
        for (std::size_t f = 1; f < probe.pairs.size(); ++f) {
            ASSERT_EQ(probe.pairs[f].reference, probe.pairs[f].mic) << "one clock: sample for sample, frame " << f;
        }
        EXPECT_NE(log.find("[main] Echo reference: on the microphone's clock (one driver)"), std::string::npos) << log;
    } else {
        // The resampler's latency, a constant.
        EXPECT_NEAR(*lo, static_cast<double>(ClockLock().latency()), 0.2);
        const auto at = log.rfind("microphone ");
        ASSERT_NE(at, std::string::npos) << "the measured drift is logged: " << log;
        const double ppm = std::atof(log.c_str() + at + 11);
        std::printf("%s: drift logged %+.1f ppm\n", c.name, ppm);
        EXPECT_NEAR(ppm, c.mic_ppm - c.ref_ppm, 1.0) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwoClocks,
    ::testing::Values(ClockCase{"one_driver", 0, 0, true, true, -1, -1},
                      ClockCase{"two_drivers_same_rate", 0, 0, false, true, -1, -1},
                      ClockCase{"mic_fast_50ppm", 50, 0, false, true, -1, -1},
                      ClockCase{"mic_slow_80ppm", -80, 0, false, true, -1, -1},
                      ClockCase{"both_off_100ppm_apart", 60, -40, false, true, -1, -1},
                      ClockCase{"gaps_on_both_streams", 50, 0, false, true, 2500, 3000},
                      ClockCase{"unlocked_100ppm", 100, 0, false, false, -1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// The clean source plans its delay for the lateness that reaches its reads.
// A cycle the loop holds for its reference (the monitor's callback after the
// microphone's) reaches them only from another driver: under one driver it
// is done before the node's next read. Each stream's buffer comes at the
// start of the cycle it is stamped with; the node reads then too, before
// the microphone's callback; the loop looks between the two callbacks and
// then polls every 0.5 ms as the thread does. The monitor's first buffer
// comes some cycles after the microphone's, as it does on a real server,
// and a recorder that comes in the first seconds must not pay for that
// start for as long as it stays.
struct HoldCase {
    const char* name;
    bool one_driver;
    int recorder_from_s;
    friend void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }
};

class ReferenceHold : public Step, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(ReferenceHold, TheCleanSourcePlansOnlyForWhatReachesItsReads) {
    const HoldCase& c = GetParam();
    const Signal signal;
    const ClockDriver mic(0, 1e9);
    const ClockDriver refd(0, c.one_driver ? 1e9 : 1e9 + 3.3e6);
    SourceFeed feed;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ProcessingStep step(apm, vad, *server, *raw, *ref, 0, true, StepOutputs{nullptr, &feed});
    auto push_cycle = [&](TimedRing& ring, const ClockDriver& d, int k) {
        Samples s(static_cast<std::size_t>(d.first(k + 1) - d.first(k)));
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = signal.at(d.sample_seconds(d.first(k) + static_cast<std::int64_t>(i)));
        const auto ns = static_cast<std::int64_t>(d.start_ns(k));
        ASSERT_TRUE(ring.push(s.data(), static_cast<std::uint32_t>(s.size()), ns / 62500, ns));
    };
    constexpr int kCycles = 70 * 48000 / 512;
    const int recorder_from = c.recorder_from_s * 48000 / 512;
    constexpr int kReferenceLateCycles = 12;
    std::int16_t out[171];
    int km = 0, kr = kReferenceLateCycles;
    auto poll = static_cast<std::int64_t>(mic.start_ns(0));
    while (km < kCycles) {
        const auto mic_at = static_cast<std::int64_t>(mic.start_ns(km));
        const auto ref_at = static_cast<std::int64_t>(refd.start_ns(kr));
        const std::int64_t next = std::min(mic_at, ref_at);
        for (; poll < next; poll += kMs / 2) (void)step.step(poll);
        if (mic_at <= ref_at) {
            if (km >= recorder_from) {
                feed.fill(out, static_cast<std::size_t>(mic.first(km + 1) - mic.first(km)), mic_at, mic_at);
            }
            ASSERT_NO_FATAL_FAILURE(push_cycle(*raw, mic, km++));
            (void)step.step(mic_at);
        }
        if (ref_at <= mic_at) {
            ASSERT_NO_FATAL_FAILURE(push_cycle(*ref, refd, kr++));
        }
    }
    const std::string log = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.one_driver ? "one driver" : "two clocks"), std::string::npos) << log;
    EXPECT_EQ(err.find("[source] Underrun"), std::string::npos) << "the plan missed lateness that reached the reads\n"
                                                              << err;
    const double p50_ms = static_cast<double>(feed.latency_quantile_ns(0.5)) / 1e6;
    const double p99_ms = static_cast<double>(feed.latency_quantile_ns(0.99)) / 1e6;
    std::printf("%s: the clean source's delay p50 %.2f ms, p99 %.2f ms\n", c.name, p50_ms, p99_ms);
    // A read, a frame and the margin: no cycle more. The figure counts from
    // the microphone, so the processing's own delay is in it too.
    const double plan_ms = (171.0 + FRAME_SAMPLES + SourceFeed::kMargin + CaptureChain::kSuppressorDelaySamples +
                            CaptureChain::kCancellerDelaySamples) /
                           16.0;
    if (c.one_driver) {
        EXPECT_LE(p99_ms, plan_ms + 1.0) << "a cycle held for the reference planned for";
    } else {
        EXPECT_GT(p50_ms, plan_ms + 5.0) << "the hold that reaches the reads not planned for";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReferenceHold,
                         ::testing::Values(HoldCase{"one_driver", true, 40}, HoldCase{"two_drivers", false, 40},
                                           HoldCase{"one_driver_recorded_from_the_start", true, 2},
                                           HoldCase{"two_drivers_recorded_from_the_start", false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
