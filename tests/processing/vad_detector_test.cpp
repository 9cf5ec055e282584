#include "processing/vad_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/audio_fixtures.h"

namespace {

using Frame = std::vector<std::int16_t>;

Frame constant(int v) { return Frame(160, static_cast<std::int16_t>(v)); }
const Frame kSilence = constant(0);
const Frame kLoud = constant(8000);  // level 0.244: voiced at every aggressiveness

VadDetector::Config cfg(int preroll = 300, int start = 30, int silence = 800, int min = 500, int max = 30000,
                        int aggr = 3) {
    return {aggr, preroll, start, silence, min, max};
}

struct Run {
    std::vector<VadEvent> events;
    std::string out;
};

// Feeds frames and captures the detector's stdout.
Run feed(VadDetector& vad, const std::vector<const Frame*>& frames) {
    Run r;
    testing::internal::CaptureStdout();
    for (const Frame* f : frames) r.events.push_back(vad.process_frame(f->data()));
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

std::vector<const Frame*> repeat(const Frame& f, int n) { return std::vector<const Frame*>(n, &f); }
std::vector<const Frame*> operator+(std::vector<const Frame*> a, const std::vector<const Frame*>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A frame whose level is exactly `target` in single precision: n samples
// one step louder give coarse steps, one small sample c steps finer than a
// float's spacing, so together they reach every float near the target.
Frame frame_with_level(const VadDetector& vad, float target) {
    const int base = static_cast<int>(target * 32768.0f);
    // Sample 0 is small, so the others sit a few steps above the target.
    for (int a = base; a <= base + 8; ++a) {
        for (int n = 0; n < 160; ++n) {
            Frame f = constant(a);
            for (int i = 1; i <= n && i < 160; ++i) f[i] = static_cast<std::int16_t>(a + 1);
            for (int c = 0; c < 120; ++c) {
                f[0] = static_cast<std::int16_t>(c);
                if (vad.compute_rms(f.data()) == target) return f;
            }
        }
    }
    return {};
}

TEST(VadDetector, ThresholdsFollowClampedAggressiveness) {
    struct Case {
        int aggressiveness;
        float threshold;
    };
    for (const Case c : {Case{-1, 0.015f}, Case{0, 0.015f}, Case{1, 0.025f}, Case{2, 0.04f}, Case{3, 0.06f},
                         Case{7, 0.06f}}) {
        SCOPED_TRACE(c.aggressiveness);
        VadDetector vad(cfg(300, 30, 800, 500, 30000, c.aggressiveness));
        EXPECT_EQ(vad.get_threshold(), 0.005f * THRESHOLD_MULTIPLIERS[std::clamp(c.aggressiveness, 0, 3)]);
        EXPECT_FLOAT_EQ(vad.get_threshold(), c.threshold);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(vad.initialize());
        const std::string line = testing::internal::GetCapturedStdout();
        char expected[160];
        std::snprintf(expected, sizeof(expected),
                      "[vad] Initialized energy-based VAD (aggressiveness=%d, threshold=%.4f, silence_end=800ms)\n",
                      c.aggressiveness, static_cast<double>(c.threshold));
        EXPECT_EQ(line, expected);
    }
}

TEST(VadDetector, LevelsAreScaledToFullScale) {
    VadDetector vad(cfg());
    EXPECT_EQ(vad.compute_rms(kSilence.data()), 0.0f);
    EXPECT_EQ(vad.compute_rms(constant(-32768).data()), 1.0f);
    EXPECT_EQ(vad.compute_rms(constant(16384).data()), 0.5f);
}

TEST(VadDetector, LevelEqualToThresholdPlusFloorIsUnvoiced) {
    VadDetector vad(cfg());
    ASSERT_TRUE(vad.initialize());
    const float limit = vad.get_threshold() + vad.get_noise_floor();
    const Frame at = frame_with_level(vad, limit);
    ASSERT_FALSE(at.empty()) << "no frame found at the exact limit";
    EXPECT_FALSE(vad.is_voiced(at.data()));
    Frame above = at;
    bool found_voiced = false;
    for (int c = above[0]; c < 3000 && !found_voiced; ++c) {
        above[0] = static_cast<std::int16_t>(c);
        found_voiced = vad.compute_rms(above.data()) > limit && vad.is_voiced(above.data());
    }
    EXPECT_TRUE(found_voiced);
    EXPECT_EQ(vad.process_frame(at.data()), VadEvent::None);
    EXPECT_GT(vad.get_noise_floor(), 0.01f) << "an unvoiced frame adapts the floor";
    EXPECT_EQ(vad.get_state(), VadState::Idle);
}

TEST(VadDetector, NoiseFloorAdaptsOnlyOnUnvoicedFramesInIdle) {
    VadDetector vad(cfg());
    ASSERT_TRUE(vad.initialize());
    vad.process_frame(kSilence.data());
    EXPECT_FLOAT_EQ(vad.get_noise_floor(), 0.01f * 0.995f);

    VadDetector up(cfg());
    ASSERT_TRUE(up.initialize());
    const Frame f002 = constant(655);  // level 0.01999
    up.process_frame(f002.data());
    EXPECT_NEAR(up.get_noise_floor(), 0.01005f, 1e-6f);

    // Voiced frames in Idle, and every frame in Speech and Ended, leave it alone.
    VadDetector v(cfg(300, 30, 800, 10, 30000));
    ASSERT_TRUE(v.initialize());
    const float before = v.get_noise_floor();
    auto r = feed(v, repeat(kLoud, 3) + repeat(kSilence, 80) + repeat(kSilence, 5));
    EXPECT_EQ(r.events[2], VadEvent::SpeechStart);
    EXPECT_EQ(r.events[82], VadEvent::SpeechEnd);
    EXPECT_EQ(v.get_state(), VadState::Ended);
    EXPECT_EQ(v.get_noise_floor(), before);
}

TEST(VadDetector, StartNeedsConsecutiveVoicedFrames) {
    VadDetector vad(cfg());
    ASSERT_TRUE(vad.initialize());
    auto r = feed(vad, {&kLoud, &kLoud, &kSilence, &kLoud, &kLoud, &kLoud});
    EXPECT_EQ(r.events, (std::vector<VadEvent>{VadEvent::None, VadEvent::None, VadEvent::None, VadEvent::None,
                                               VadEvent::None, VadEvent::SpeechStart}));
}

TEST(VadDetector, ShortStartSettingStartsOnFirstVoicedFrame) {
    for (int start_ms : {19, 0, -50}) {
        VadDetector vad(cfg(300, start_ms));
        ASSERT_TRUE(vad.initialize());
        EXPECT_EQ(vad.process_frame(kLoud.data()), VadEvent::SpeechStart) << start_ms;
    }
}

// The pre-roll is the 30 frames before the triggering one, and the
// triggering frame follows once: stored twice, it was a 10 ms stutter at the
// onset of every utterance.
TEST(VadDetector, UtteranceBeginsWithThePrerollOldestFirstAndTheTriggerOnce) {
    VadDetector vad(cfg());
    ASSERT_TRUE(vad.initialize());
    // 40 distinct quiet frames (ring of 30 wraps), then 3 distinct loud ones.
    std::vector<Frame> frames;
    for (int i = 0; i < 40; ++i) frames.push_back(constant(i));
    for (int i = 0; i < 3; ++i) frames.push_back(constant(9000 + i));
    std::vector<const Frame*> ptrs;
    for (const auto& f : frames) ptrs.push_back(&f);
    auto r = feed(vad, ptrs);
    ASSERT_EQ(r.events.back(), VadEvent::SpeechStart);
    const auto sb = vad.get_speech_buffer();
    ASSERT_EQ(sb.size, 4960u);
    EXPECT_EQ(vad.get_speech_count(), 1);
    // Oldest first: quiet frames 12..39, the two loud ones before the
    // trigger, then the triggering frame.
    for (std::size_t k = 0; k < 31; ++k) EXPECT_EQ(sb.data[k * 160], frames[12 + k][0]) << k;
    // The ring holds the triggering frame as its newest, for the next start.
    EXPECT_EQ(vad.get_preroll_pos(), 43u % 30u * 160u);
}

// A start deferred (the pipeline still looking whether the sound is echo)
// comes at the first open frame and begins where it came due, the pre-roll
// before that included: a loud onset shorter than the wait is not lost. A
// hold after it came due (the echo was found moved) takes it back.
struct DeferCase {
    const char* name;
    int deferred;     // frames deferred, loud ones first
    int loud;         // of them, loud (the rest quiet: an onset shorter than the wait)
    bool held_after;  // a held frame before the gate opens
    friend void PrintTo(const DeferCase& c, std::ostream* os) { *os << c.name; }
};

class DeferredStart : public ::testing::TestWithParam<DeferCase> {};

TEST_P(DeferredStart, ComesAtTheOpenFrameAndBeginsWhereItCameDue) {
    const DeferCase& c = GetParam();
    VadDetector vad(cfg());
    ASSERT_TRUE(vad.initialize());
    // Distinct frames, each its index as its value: quiet ones, then the
    // deferred ones (loud, then quiet), then one open quiet frame.
    std::vector<Frame> frames;
    for (int i = 0; i < 60; ++i) frames.push_back(constant(i));
    for (int i = 0; i < c.deferred; ++i) frames.push_back(constant(i < c.loud ? 9000 + i : 100 + i));
    testing::internal::CaptureStdout();
    for (int i = 0; i < 60; ++i) ASSERT_EQ(vad.process_frame(frames[i].data()), VadEvent::None);
    for (int i = 0; i < c.deferred; ++i) {
        const auto gate = c.held_after && i == c.deferred - 1 ? VadDetector::StartGate::kHeld
                                                              : VadDetector::StartGate::kDeferred;
        ASSERT_EQ(vad.process_frame(frames[60 + static_cast<std::size_t>(i)].data(), gate), VadEvent::None) << i;
    }
    frames.push_back(constant(200));
    const VadEvent open = vad.process_frame(frames.back().data(), VadDetector::StartGate::kOpen);
    testing::internal::GetCapturedStdout();
    if (c.held_after) {
        EXPECT_EQ(open, VadEvent::None) << "a start held back after it came due";
        return;
    }
    ASSERT_EQ(open, VadEvent::SpeechStart);
    // It came due at the third loud frame (30 ms of voice).
    const std::size_t due = 60 + 2;
    const std::size_t now = frames.size() - 1;
    EXPECT_EQ(vad.deferred_frames(), static_cast<int>(now - due));
    const auto sb = vad.get_speech_buffer();
    ASSERT_EQ(sb.size, (30 + (now - due) + 1) * 160);
    // The pre-roll's 30 frames before the due one, then every frame since.
    for (std::size_t k = 0; k * 160 < sb.size; ++k) EXPECT_EQ(sb.data[k * 160], frames[due - 30 + k][0]) << k;
    EXPECT_EQ(vad.get_speech_count(), static_cast<int>(now - due) + 1);
}

INSTANTIATE_TEST_SUITE_P(Gate, DeferredStart,
                         ::testing::Values(DeferCase{"loud_throughout", 15, 15, false},
                                           DeferCase{"onset_shorter_than_the_wait", 15, 5, false},
                                           DeferCase{"held_after_it_came_due", 15, 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VadDetector, StartBeforeTheRingFilledCarriesZeros) {
    VadDetector vad(cfg());
    ASSERT_TRUE(vad.initialize());
    feed(vad, repeat(kLoud, 3));
    const auto sb = vad.get_speech_buffer();
    ASSERT_EQ(sb.size, 4960u);
    for (std::size_t i = 0; i < 28 * 160; ++i) ASSERT_EQ(sb.data[i], 0) << i;
    EXPECT_EQ(sb.data[28 * 160], 8000);
}

TEST(VadDetector, PrerollSettingsAtTheEdges) {
    struct Case {
        int preroll_ms;
        bool ok;
        std::size_t samples_after_start;  // with speech_start 30 ms
    };
    for (const Case c : {Case{10, true, 320}, Case{19, true, 320}, Case{9, true, 160}, Case{0, true, 160},
                         Case{-25, true, 160}, Case{60000, true, 6000 * 160 + 160}, Case{60010, false, 0}}) {
        SCOPED_TRACE(c.preroll_ms);
        VadDetector vad(cfg(c.preroll_ms));
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const bool ok = vad.initialize();
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_EQ(err, "[vad] Pre-roll of 60010 ms is too long (max 60000)\n");
            continue;
        }
        feed(vad, repeat(kLoud, 3));
        EXPECT_EQ(vad.get_speech_buffer().size, c.samples_after_start);
        feed(vad, repeat(kLoud, 2));  // no ring: frames append once, nothing is indexed modulo 0
    }
}

// The utterance limit sizes the client's queue: the largest value accepted
// keeps it to tens of megabytes, anything above is refused with one line.
TEST(VadDetector, UtteranceLimitAtTheEdges) {
    for (const int max_ms : {600000, 600010, 2147483647}) {
        SCOPED_TRACE(max_ms);
        VadDetector vad(cfg(300, 30, 800, 500, max_ms));
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const bool ok = vad.initialize();
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        if (max_ms == VadDetector::kMaxUtteranceMs) {
            EXPECT_TRUE(ok) << err;
            EXPECT_EQ(vad.largest_utterance_samples() * 2, (300u / 10 + 60000u) * 160u * 2u);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err, "[vad] Max utterance of " + std::to_string(max_ms) + " ms is too long (max 600000)\n");
        }
    }
}

struct EndCase {
    const char* name;
    VadDetector::Config config;
    int voiced;         // frames of speech (including the start frames)
    int unvoiced;       // frames of silence after it
    int end_frame;      // 0-based frame index of the expected SpeechEnd, -1 for none
    const char* lines;  // expected stdout
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class UtteranceEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(UtteranceEnd, EndsDiscardsAndLogsByTheRules) {
    const EndCase& c = GetParam();
    VadDetector vad(c.config);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(vad.initialize());
    testing::internal::GetCapturedStdout();
    const auto r = feed(vad, repeat(kLoud, c.voiced) + repeat(kSilence, c.unvoiced));
    int end = -1;
    for (std::size_t i = 0; i < r.events.size(); ++i) {
        if (r.events[i] == VadEvent::SpeechEnd) end = static_cast<int>(i);
    }
    EXPECT_EQ(end, c.end_frame);
    EXPECT_EQ(r.out, c.lines);
    // The socket's queue is sized by this bound: no utterance may pass it,
    // and one cut at the maximum meets it.
    if (end >= 0) {
        const auto size = vad.get_speech_buffer().size;
        EXPECT_LE(size, vad.largest_utterance_samples());
        if (std::string(c.lines).rfind("[vad] Max utterance reached", 0) == 0) {
            EXPECT_EQ(size, vad.largest_utterance_samples());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, UtteranceEnd,
    ::testing::Values(
        // start at frame 2, then 80 unvoiced frames: end at frame 2 + 80.
        EndCase{"silence_end_defaults", cfg(), 3, 100, 82, ""},
        EndCase{"max_30s", cfg(), 3100, 0, 2 + 2999, "[vad] Max utterance reached (30s)\n"},
        EndCase{"max_1500ms_shows_1s", cfg(300, 30, 800, 500, 1500), 200, 0, 2 + 149,
                "[vad] Max utterance reached (1s)\n"},
        EndCase{"max_below_1s_shows_0", cfg(300, 30, 800, 10, 990), 200, 0, 2 + 98,
                "[vad] Max utterance reached (0s)\n"},
        EndCase{"too_short_310ms", cfg(300, 30, 300, 1000), 1 + 2, 30, -1, "[vad] Speech too short (310ms), discarding\n"},
        EndCase{"min_below_30_never_discards", cfg(300, 30, 10, 20), 3, 5, 3, ""},
        EndCase{"silence_below_10_ends_on_second_frame", cfg(300, 30, 5, 0), 3, 5, 3, ""},
        EndCase{"min_above_max_discards_at_max", cfg(300, 30, 800, 40000, 30000), 3100, 0, -1,
                "[vad] Max utterance reached (30s)\n[vad] Speech too short (30000ms), discarding\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VadDetector, DefaultsSilenceEndedUtteranceIsNeverTooShort) {
    VadDetector vad(cfg());
    ASSERT_TRUE(vad.initialize());
    const auto r = feed(vad, repeat(kLoud, 3) + repeat(kSilence, 80));
    EXPECT_EQ(r.events.back(), VadEvent::SpeechEnd);
    EXPECT_EQ(vad.get_speech_buffer().size, 4800u + 81u * 160u);
}

TEST(VadDetector, EndedIsInertUntilReset) {
    VadDetector vad(cfg(300, 30, 800, 10));
    ASSERT_TRUE(vad.initialize());
    feed(vad, repeat(kLoud, 3) + repeat(kSilence, 80));
    ASSERT_EQ(vad.get_state(), VadState::Ended);
    const std::size_t size = vad.get_speech_buffer().size;
    const auto pos = vad.get_preroll_pos();
    const auto r = feed(vad, repeat(kLoud, 10) + repeat(kSilence, 10));
    for (VadEvent e : r.events) EXPECT_EQ(e, VadEvent::None);
    EXPECT_EQ(vad.get_speech_buffer().size, size);
    EXPECT_EQ(vad.get_preroll_pos(), pos);
    vad.reset();
    EXPECT_EQ(vad.get_state(), VadState::Idle);
    EXPECT_EQ(vad.get_speech_buffer().size, 0u);
}

TEST(VadDetector, ResetInSpeechKeepsRingPositionAndFloor) {
    VadDetector vad(cfg());
    ASSERT_TRUE(vad.initialize());
    feed(vad, repeat(kSilence, 7) + repeat(kLoud, 3) + repeat(kLoud, 5));
    ASSERT_EQ(vad.get_state(), VadState::Speech);
    const auto pos = vad.get_preroll_pos();
    const float floor = vad.get_noise_floor();
    const auto capacity = vad.get_speech_capacity();
    vad.reset();
    EXPECT_EQ(vad.get_state(), VadState::Idle);
    EXPECT_EQ(vad.get_speech_buffer().size, 0u);
    EXPECT_EQ(vad.get_preroll_pos(), pos);
    EXPECT_EQ(vad.get_noise_floor(), floor);
    EXPECT_EQ(vad.get_speech_capacity(), capacity) << "the buffer keeps its capacity";
    // The ring keeps its frames, but those from before the reset are not
    // the next utterance's: they stand as silence in its pre-roll.
    feed(vad, repeat(kLoud, 3));
    const auto sb = vad.get_speech_buffer();
    ASSERT_EQ(sb.size, 31u * 160);
    for (std::size_t i = 0; i < 28 * 160; ++i) ASSERT_EQ(sb.data[i], 0) << i;
    EXPECT_EQ(sb.data[28 * 160], 8000);
}

// Each utterance's audio is its own: frames are numbered (the first
// sample), and the second utterance holds none from before the moment the
// first one's detector was re-armed, however the first one ended.
struct RearmCase {
    const char* name;
    int first_frames;   // voiced frames of the first utterance
    int quiet_after;    // unvoiced frames after them
    int max_ms;         // the utterance limit
    bool client_stops;  // the client stops and starts capture before the second
};

void PrintTo(const RearmCase& c, std::ostream* os) { *os << c.name; }

class Rearm : public ::testing::TestWithParam<RearmCase> {};

TEST_P(Rearm, TheNextUtteranceHoldsNoAudioFromBeforeIt) {
    const RearmCase& c = GetParam();
    VadDetector vad(cfg(300, 30, 800, 500, c.max_ms, 0));
    ASSERT_TRUE(vad.initialize());
    int n = 0;
    int rearmed_at = 0;  // frames up to this one are from before the last re-arm
    struct Heard {
        std::vector<std::int16_t> audio;
        int rearmed_at;  // at its start
    };
    std::vector<Heard> utterances;
    int started_after = 0;
    auto run = [&](bool voiced, int frames) {
        testing::internal::CaptureStdout();
        for (int i = 0; i < frames; ++i) {
            Frame f = voiced ? kLoud : kSilence;
            f[0] = static_cast<std::int16_t>(++n);
            const VadState before = vad.get_state();
            const VadEvent e = vad.process_frame(f.data());
            if (e == VadEvent::SpeechStart) started_after = rearmed_at;
            if (e == VadEvent::SpeechEnd) {
                const auto sb = vad.get_speech_buffer();
                utterances.push_back({{sb.data, sb.data + sb.size}, started_after});
                vad.reset();  // the client re-arms at once
                rearmed_at = n;
            } else if (before == VadState::Speech && vad.get_state() == VadState::Idle) {
                rearmed_at = n;  // discarded as too short
            }
        }
        (void)testing::internal::GetCapturedStdout();
    };
    run(false, 40);
    run(true, c.first_frames);
    run(false, c.quiet_after);
    if (c.client_stops) {
        vad.reset();  // capture off: the detector sees nothing meanwhile
        n += 200;
        vad.reset();  // and on again
        rearmed_at = n;
    }
    run(false, 5);
    const std::size_t had = utterances.size();
    run(true, 80);
    run(false, 100);
    ASSERT_EQ(utterances.size(), had + 1) << "the utterance after the re-arm";
    for (std::size_t k = 0; k < utterances.size(); ++k) {
        const Heard& u = utterances[k];
        int old = 0;
        for (std::size_t at = 0; at + 160 <= u.audio.size(); at += 160) {
            if (u.audio[at] != 0 && u.audio[at] <= u.rearmed_at) ++old;
        }
        EXPECT_EQ(old, 0) << "utterance " << k << ": frames from before the re-arm at frame " << u.rearmed_at;
        EXPECT_EQ(u.audio.size() % 160, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, Rearm,
                         ::testing::Values(RearmCase{"by_silence", 60, 90, 30000, false},
                                           RearmCase{"by_max_length", 110, 90, 1000, false},
                                           RearmCase{"discarded_short", 20, 100, 30000, false},
                                           RearmCase{"client_stop_and_start", 60, 90, 30000, true},
                                           RearmCase{"stop_before_any", 0, 10, 30000, true}),
                         [](const ::testing::TestParamInfo<RearmCase>& i) { return std::string(i.param.name); });

TEST(VadDetector, ForceEndOnlyInSpeechAtOrAboveTheMinimum) {
    VadDetector vad(cfg(300, 30, 800, 1000));
    ASSERT_TRUE(vad.initialize());
    EXPECT_FALSE(vad.force_end());
    feed(vad, repeat(kLoud, 3) + repeat(kLoud, 50));
    EXPECT_FALSE(vad.force_end()) << "51 frames, minimum 100";
    EXPECT_EQ(vad.get_state(), VadState::Speech);
    feed(vad, repeat(kLoud, 49));
    EXPECT_TRUE(vad.force_end());
    EXPECT_EQ(vad.get_state(), VadState::Ended);
    EXPECT_FALSE(vad.force_end());
}

TEST(VadDetector, SpeechBufferIsAllocatedOnceAcrossUtterances) {
    VadDetector vad(cfg());
    ASSERT_TRUE(vad.initialize());
    feed(vad, repeat(kLoud, 3));
    const auto* first = vad.get_speech_buffer().data;
    EXPECT_GE(vad.get_speech_capacity(), 4800u + 480000u);
    for (int i = 0; i < 20; ++i) {
        feed(vad, repeat(kLoud, 60) + repeat(kSilence, 80));
        ASSERT_EQ(vad.get_state(), VadState::Ended);
        vad.reset();
        feed(vad, repeat(kLoud, 3));
        EXPECT_EQ(vad.get_speech_buffer().data, first);
    }
}

// Real speech: espeak-ng phrases separated by silence, with white noise.
// The onset is the first 10 ms of the clean phrase within 15 dB of its
// loudest frame: where the word is under way, not the first hiss of a
// fricative, which an energy detector is not meant to catch.
std::size_t first_active_frame(const Samples& p) {
    double peak = 0;
    std::vector<double> e;
    for (std::size_t f = 0; f + 160 <= p.size(); f += 160) {
        double sum = 0;
        for (std::size_t i = f; i < f + 160; ++i) sum += static_cast<double>(p[i]) * p[i];
        e.push_back(sum);
        peak = std::max(peak, sum);
    }
    for (std::size_t k = 0; k < e.size(); ++k) {
        if (e[k] > peak * 0.0316) return k * 160;
    }
    return 0;
}

class VadOnSpeech : public ::testing::TestWithParam<double> {};

TEST_P(VadOnSpeech, OneUtterancePerPhraseWithTimelyStartAndEnd) {
    const double snr_db = GetParam();
    std::vector<Samples> phrases;
    for (int i = 1; i <= 4; ++i) {
        phrases.push_back(read_wav(fixture_path("phrase" + std::to_string(i) + ".wav")));
        ASSERT_FALSE(phrases.back().empty()) << "fixture phrase" << i;
    }
    // 2 s lead-in, then each phrase followed by 2 s of silence.
    const std::size_t gap = 32000;
    std::size_t total = gap;
    std::vector<std::size_t> onset, offset;
    double speech_rms = 0;
    for (const auto& p : phrases) {
        onset.push_back(total + first_active_frame(p));
        total += p.size() + gap;
        speech_rms = std::max(speech_rms, active_rms(p));
    }
    Samples signal(total, 0);
    std::size_t at = gap;
    for (const auto& p : phrases) {
        mix_into(signal, p, at);
        at += p.size() + gap;
    }
    mix_into(signal, white_noise(total, speech_rms / std::pow(10.0, snr_db / 20.0), 7), 0);

    VadDetector vad(VadDetector::Config{});
    testing::internal::CaptureStdout();
    ASSERT_TRUE(vad.initialize());
    std::vector<std::pair<std::size_t, std::size_t>> utterances;  // start frame, end frame
    std::size_t start = 0;
    std::size_t last_voiced = 0;
    for (std::size_t f = 0; f + 160 <= signal.size(); f += 160) {
        if (vad.is_voiced(signal.data() + f)) last_voiced = f;
        const VadEvent e = vad.process_frame(signal.data() + f);
        if (e == VadEvent::SpeechStart) start = f;
        if (e == VadEvent::SpeechEnd) {
            utterances.emplace_back(start, f);
            offset.push_back(last_voiced);
            vad.reset();
        }
    }
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(utterances.size(), phrases.size());
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        const double start_err_ms = (static_cast<double>(utterances[i].first + 160) - static_cast<double>(onset[i])) / 16.0;
        const double end_after_ms = (static_cast<double>(utterances[i].second) - static_cast<double>(offset[i])) / 16.0;
        std::printf("SNR %.0f dB, phrase %zu: start %+.1f ms after onset, end %.1f ms after the last voiced frame\n",
                    snr_db, i + 1, start_err_ms, end_after_ms);
        EXPECT_GE(start_err_ms, -10.0);
        EXPECT_LE(start_err_ms, 100.0);
        EXPECT_NEAR(end_after_ms, 800.0, 10.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Snr, VadOnSpeech, ::testing::Values(20.0, 10.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)) + "dB"; });

TEST(VadOnNoise, TenSecondsOfNoiseAt20dBBelowSpeechNeverStart) {
    const Samples p = read_wav(fixture_path("phrase1.wav"));
    ASSERT_FALSE(p.empty());
    const Samples noise = white_noise(160000, active_rms(p) / 10.0, 11);
    VadDetector vad(VadDetector::Config{});
    testing::internal::CaptureStdout();
    ASSERT_TRUE(vad.initialize());
    int starts = 0;
    for (std::size_t f = 0; f + 160 <= noise.size(); f += 160) starts += vad.process_frame(noise.data() + f) == VadEvent::SpeechStart;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(starts, 0);
}

}  // namespace
