#include "audio/source_feed.h"

#include <gtest/gtest.h>

#include "audio/timed_ring.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kNsPerSample = 62500;

// The daemon's side of the clean source, cycle by cycle: the microphone
// delivers each cycle's samples into its ring stamped with the cycle's
// time, the processing thread turns them into frames stamped as the daemon
// stamps them, the source reads once a cycle. Every sample carries its
// index (1..32000, cycling; 0 is silence), so what comes out shows each
// gap, repeat and jump.
class FeedSim {
public:
    // `quantum` in samples at 48 kHz; `ppm` how much faster the consumer's
    // clock runs than the microphone's; `mic_ppm` how much faster the
    // microphone's crystal, which drives the graph, runs than the machine's
    // clock (the server's nanoseconds).
    explicit FeedSim(int quantum, double ppm = 0, double mic_ppm = 0)
        : mic_rate(1 + mic_ppm * 1e-6), mic_per_cycle(quantum / 3.0),
          read_per_cycle(quantum / 3.0 * (1 + ppm * 1e-6)), cycle_ns(quantum * 1e9 / 48000.0 / mic_rate) {}

    // One cycle. The source reads at the cycle's start, before the frames
    // of the samples delivered in it are made, unless `read_last`; frames
    // held back by `late` come out after the next cycle's read.
    void cycle(bool read_last = false, bool late = false, bool mic_lost = false) {
        const auto t = static_cast<std::int64_t>(std::llround(static_cast<double>(k) * cycle_ns));
        if (!read_last) read(t);
        if (mic_lost) {  // the microphone's stream missed this cycle: its samples never come
            mic_next = base_mic + static_cast<std::int64_t>(std::floor(static_cast<double>(k + 1 - base_k) * mic_per_cycle));
            ++k;
            return;
        }
        process(t, late);
        if (read_last) read(t);
        ++k;
    }
    // The processing thread stops for the next `cycles` cycles: their
    // frames all come at the cycle after.
    void stall(int cycles) { hold = cycles; }
    void run(std::int64_t cycles) {
        for (std::int64_t i = 0; i < cycles; ++i) cycle();
    }
    // The consumer goes away for `cycles` while the microphone runs on.
    void pause_reading(std::int64_t cycles) {
        reading = false;
        run(cycles);
        reading = true;
    }
    void set_quantum(int quantum) {
        base_t = time_of_cycle(k);
        mic_per_cycle = read_per_cycle = quantum / 3.0;
        cycle_ns = quantum * 1e9 / 48000.0 / mic_rate;
        base_k = k;
        base_mic = mic_next;
        base_read = read_next;
    }

    double quantum_ms() const { return cycle_ns / 1e6; }

    std::unique_ptr<SourceFeed> feed = std::make_unique<SourceFeed>();
    // What the capture side holds before the stamps and the node's converter
    // after the read, as the streams report them.
    std::int64_t held_ns = 0;
    std::int64_t after_ns = 0;
    std::vector<std::int16_t> out;
    std::vector<double> delays_ms;  // of each read's first sample, when it had audio

private:
    static std::int16_t value_of(std::int64_t index) { return static_cast<std::int16_t>(index % 32000 + 1); }

    void read(std::int64_t) {
        const auto end = base_read + static_cast<std::int64_t>(std::floor(static_cast<double>(k + 1 - base_k) *
                                                                            read_per_cycle));
        const auto n = static_cast<std::size_t>(end - read_next);
        read_next = end;
        if (!reading) return;
        std::vector<std::int16_t> buf(n, -1);
        const std::int64_t at = time_of_cycle(k);
        feed->fill(buf.data(), n, at, at, after_ns);
        out.insert(out.end(), buf.begin(), buf.end());
        if (n > 0 && buf[0] != 0) {
            // The newest index with this value not after the read.
            const std::int64_t v = buf[0] - 1;
            const double newest = static_cast<double>(base_mic) +
                                  static_cast<double>(at - base_t) * mic_rate / static_cast<double>(kNsPerSample);
            const auto index = v + 32000 * static_cast<std::int64_t>(std::floor((newest - static_cast<double>(v)) / 32000));
            delays_ms.push_back(static_cast<double>(at - capture_ns(index)) / 1e6);
        }
    }

    // When the microphone captured sample `index`, on the server's clock.
    std::int64_t capture_ns(std::int64_t index) const {
        return base_t + std::llround(static_cast<double>(index - base_mic) * static_cast<double>(kNsPerSample) / mic_rate);
    }

    void process(std::int64_t, bool late) {
        const auto end = base_mic + static_cast<std::int64_t>(std::floor(static_cast<double>(k + 1 - base_k) *
                                                                           mic_per_cycle));
        if (hold == 0) {
            for (const auto& f : held) feed->push(f.second.data(), f.first, time_of_cycle(k) + 1000000, held_ns);
            held.clear();
        }
        const auto count = static_cast<std::size_t>(end - mic_next);
        samples.resize(count);
        for (std::size_t i = 0; i < count; ++i) samples[i] = value_of(mic_next + static_cast<std::int64_t>(i));
        mic_next = end;
        const std::int64_t at = time_of_cycle(k);
        if (count > 0) (void)mic->push(samples.data(), static_cast<std::uint32_t>(count), at / kNsPerSample, at);
        // Frames as the processing thread makes them, stamped as it stamps
        // them: through the ring on the server's clock, where the newest
        // part of a frame that a lost cycle split puts it.
        while (mic->available() >= FRAME_SAMPLES) {
            std::vector<std::int16_t> frame(FRAME_SAMPLES);
            SampleTime newest = 0;
            for (std::size_t got = 0; got < FRAME_SAMPLES;) {
                newest = mic->next_time() - static_cast<SampleTime>(got);
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(mic->run_length(), FRAME_SAMPLES - got));
                got += mic->read(frame.data() + got, n);
            }
            const std::int64_t stamp = mic->server_ns(newest);
            if (late || hold > 0) {
                held.emplace_back(stamp, std::move(frame));
            } else {
                feed->push(frame.data(), stamp, time_of_cycle(k) + 1000000, held_ns);
            }
        }
        feed->note_waiting(mic->available());
        if (hold > 0) --hold;
    }

    std::int64_t time_of_cycle(std::int64_t cycle) const {
        return base_t + static_cast<std::int64_t>(std::llround(static_cast<double>(cycle - base_k) * cycle_ns));
    }

    double mic_rate;
    double mic_per_cycle;
    double read_per_cycle;
    double cycle_ns;
    std::int64_t k = 0;
    std::int64_t base_k = 0;
    std::int64_t base_t = 0;
    std::int64_t base_mic = 0;
    std::int64_t base_read = 0;
    std::int64_t mic_next = 0;
    std::int64_t read_next = 0;
    bool reading = true;
    int hold = 0;
    std::unique_ptr<TimedRing> mic = std::make_unique<TimedRing>();
    std::vector<std::int16_t> samples;
    std::vector<std::pair<std::int64_t, std::vector<std::int16_t>>> held;
};

// What came out, from the first audio on: silent stretches, jumps
// (a sample that does not follow the one before it), repeats.
struct Shape {
    std::size_t silent_runs = 0;
    std::size_t jumps = 0;
    std::size_t backwards = 0;
    std::size_t audio = 0;
};

Shape shape_of(const std::vector<std::int16_t>& out, std::size_t from = 0) {
    Shape s;
    std::int16_t last = 0;
    bool silent = false;
    bool started = false;
    for (std::size_t i = from; i < out.size(); ++i) {
        const std::int16_t v = out[i];
        if (v == 0) {
            if (started && !silent) ++s.silent_runs;
            silent = true;
            continue;
        }
        if (started && !silent && v != last % 32000 + 1) {
            ++s.jumps;
            if (v <= last && last - v < 16000) ++s.backwards;
        } else if (started && silent && v <= last && last - v < 16000) {
            ++s.backwards;
        }
        started = true;
        silent = false;
        last = v;
        ++s.audio;
    }
    return s;
}

struct OneClockCase {
    const char* name;
    int quantum;
    bool read_last;  // the source's callback runs after the cycle's frames are made
};

class OneClock : public ::testing::TestWithParam<OneClockCase> {};

// On the microphone's clock, the frames' arrival in 10 ms steps never runs
// the consumer dry and never builds a backlog: after the first cushion,
// ten minutes come out whole, in order, at one delay within a quantum and
// 15 ms.
TEST_P(OneClock, TenMinutesComeOutWholeAtOneDelay) {
    const OneClockCase& c = GetParam();
    FeedSim sim(c.quantum);
    const auto cycles = static_cast<std::int64_t>(600e3 / sim.quantum_ms());
    for (std::int64_t i = 0; i < cycles; ++i) sim.cycle(c.read_last);

    const Shape s = shape_of(sim.out);
    EXPECT_EQ(s.silent_runs, 0u);
    EXPECT_EQ(s.jumps, 0u);
    EXPECT_GT(s.audio, sim.out.size() - 3 * static_cast<std::size_t>(c.quantum));
    EXPECT_EQ(sim.feed->take_underrun_samples(), 0u);
    EXPECT_EQ(sim.feed->take_trimmed_samples(), 0u);
    EXPECT_EQ(sim.feed->take_overflow_frames(), 0u);
    const double p1 = static_cast<double>(sim.feed->latency_quantile_ns(0.01)) / 1e6;
    const double p99 = static_cast<double>(sim.feed->latency_quantile_ns(0.99)) / 1e6;
    EXPECT_LE(p99 - p1, 0.5) << "the delay must not wander";
    EXPECT_LE(p99, sim.quantum_ms() + 15.0);
}

INSTANTIATE_TEST_SUITE_P(Table, OneClock,
                         ::testing::Values(OneClockCase{"quantum_256", 256, false},
                                           OneClockCase{"quantum_1024", 1024, false},
                                           OneClockCase{"quantum_2048", 2048, false},
                                           OneClockCase{"quantum_1024_late_callback", 1024, true},
                                           OneClockCase{"quantum_256_late_callback", 256, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reported delay is the microphone's to the listener's: what the capture
// stream's converter and the processing held before a frame's stamp, and
// what the node's converter holds after the read, are in it; the reads go by
// the stamps alone, so the audio is the very same.
TEST(SourceFeed, TheDelayReportedCountsWhatTheStreamsHoldOnEitherSide) {
    FeedSim plain(1024);
    FeedSim held(1024);
    held.held_ns = 14830000;  // a capture converter's 1.83 ms and the processing's 13 ms
    held.after_ns = 2000000;
    plain.run(400);
    held.run(400);
    EXPECT_EQ(held.out, plain.out);
    for (const double q : {0.01, 0.5, 0.99}) {
        const double moved = static_cast<double>(held.feed->latency_quantile_ns(q) - plain.feed->latency_quantile_ns(q)) / 1e6;
        EXPECT_NEAR(moved, 16.83, 0.25) << "at the " << q << " quantile";
    }
}

// Nobody recording: nothing is kept, and nothing counted. A consumer that
// comes (or comes back) starts from fresh audio at the usual delay, not from
// what waited while it was away.
TEST(SourceFeed, AConsumerThatComesBackHearsTheNewestAudio) {
    FeedSim sim(1024);
    sim.pause_reading(100);  // frames made with nobody reading
    sim.run(50);
    // Audio nobody was there to hear is not an overflow: a recorder that
    // comes back is not told it lost what was made before it came.
    EXPECT_EQ(sim.feed->take_overflow_frames(), 0u);
    const double first = static_cast<double>(sim.feed->latency_quantile_ns(0.5)) / 1e6;
    EXPECT_LE(first, sim.quantum_ms() + 15.0);

    const std::size_t before = sim.out.size();
    sim.pause_reading(200);  // 4.3 s away: the producer stops, the ring holds what it had
    sim.run(200);
    EXPECT_EQ(sim.feed->take_underrun_samples(), 0u) << "the first cushion after a return is not an underrun";
    EXPECT_EQ(sim.feed->take_trimmed_samples(), 0u);
    const Shape after = shape_of(sim.out, before - 1);
    EXPECT_EQ(after.backwards, 0u) << "nothing stale from before the pause";
    EXPECT_EQ(after.jumps, 0u);
    EXPECT_EQ(after.silent_runs, 1u);  // the first cushion
    // The same delay but for where the frames' edges fell this time.
    EXPECT_NEAR(static_cast<double>(sim.feed->latency_quantile_ns(0.99)) / 1e6, first, 5.0);
}

// A frame made after the read that needed it: silence for its time,
// counted; from then on the producer's lag is planned for (a quantum and a
// frame more delay at most).
TEST(SourceFeed, ALateFrameIsOneCountedGapThenItsLagIsPlannedFor) {
    FeedSim sim(1024);
    sim.run(100);
    const double delay = sim.delays_ms.back();
    const std::size_t before = sim.out.size();
    sim.cycle(false, true);
    sim.run(500);
    EXPECT_GT(sim.feed->take_underrun_samples(), 0u);
    const Shape s = shape_of(sim.out, before);
    EXPECT_EQ(s.silent_runs, 1u);
    EXPECT_EQ(s.backwards, 0u);
    EXPECT_GT(sim.delays_ms.back(), delay);
    EXPECT_LE(sim.delays_ms.back(), delay + sim.quantum_ms() + 10.1);
}

// The processing thread held up for 150 ms (seven cycles at quantum 1024):
// one gap, then its lag planned for while it may come back (a shorter one
// seconds later costs no gap), then the delay back down within a quantum
// and 15 ms of the plan, within 40 s and with no further gap.
TEST(SourceFeed, AfterAStallTheDelayComesBackDown) {
    FeedSim sim(1024);
    sim.run(200);
    const double delay = sim.delays_ms.back();
    const std::size_t before = sim.out.size();
    const auto cycles_of = [&](double s) { return static_cast<std::int64_t>(s * 1000.0 / sim.quantum_ms()); };
    sim.stall(7);
    sim.run(cycles_of(5.0));
    EXPECT_GT(sim.delays_ms.back(), delay + 100.0);
    sim.stall(5);
    sim.run(cycles_of(40.0));
    EXPECT_GT(sim.feed->take_underrun_samples(), 0u);
    const Shape s = shape_of(sim.out, before);
    EXPECT_EQ(s.silent_runs, 1u);
    EXPECT_EQ(s.backwards, 0u);
    EXPECT_LE(sim.delays_ms.back(), delay + sim.quantum_ms() + 15.0);
    EXPECT_GE(sim.delays_ms.back(), delay - 1.0);
}

// The figure over a span (the log's minute) is of that span's reads only:
// a delay that grew shows in the span after, not diluted by the time before.
TEST(SourceFeed, ASpansDelayIsOfItsOwnReads) {
    FeedSim sim(1024);
    const auto cycles_of = [&](double s) { return static_cast<std::int64_t>(s * 1000.0 / sim.quantum_ms()); };
    SourceFeed::LatencyCounts mark{}, span{};
    sim.run(cycles_of(60.0));
    sim.feed->latency_since(mark, span);
    EXPECT_NEAR(static_cast<double>(SourceFeed::quantile_ns(span, 0.5)) / 1e6, sim.delays_ms.back(), 1.0);
    sim.stall(7);
    sim.run(cycles_of(5.0));
    sim.feed->latency_since(mark, span);
    const double grown = static_cast<double>(SourceFeed::quantile_ns(span, 0.5)) / 1e6;
    EXPECT_NEAR(grown, sim.delays_ms.back(), 1.0);
    EXPECT_LT(static_cast<double>(sim.feed->latency_quantile_ns(0.5)) / 1e6, grown - 100.0) << "the whole run's";
    sim.feed->latency_since(mark, span);
    EXPECT_EQ(SourceFeed::quantile_ns(span, 0.5), SourceFeed::kNever) << "no reads since";
}

// A cycle the microphone's stream lost is silence for its time, as it is
// on the socket: the microphone's loss, not an underrun (its lag, a cycle
// longer once, is planned for, as a late frame's is).
TEST(SourceFeed, AMicrophonesLostCycleIsSilenceButNoUnderrun) {
    FeedSim sim(1024);
    sim.run(100);
    const double delay = sim.delays_ms.back();
    const std::size_t before = sim.out.size();
    sim.cycle(false, false, true);
    sim.run(100);
    EXPECT_EQ(sim.feed->take_underrun_samples(), 0u);
    EXPECT_GT(sim.feed->microphone_gap_samples(), 0u);
    const Shape s = shape_of(sim.out, before);
    EXPECT_EQ(s.silent_runs, 1u);
    EXPECT_EQ(s.backwards, 0u);
    EXPECT_LE(sim.delays_ms.back(), delay + sim.quantum_ms() + 0.1);
}

// A quantum that shrinks (a consumer asking for less latency) takes the
// delay down with it; one that grows costs at most one gap.
TEST(SourceFeed, TheDelayFollowsTheQuantum) {
    FeedSim sim(1024);
    sim.run(200);
    const double long_delay = sim.delays_ms.back();
    sim.set_quantum(256);
    sim.run(2000);
    EXPECT_LE(sim.delays_ms.back(), sim.quantum_ms() + 15.0);
    EXPECT_LT(sim.delays_ms.back(), long_delay - 10.0);

    FeedSim grow(256);
    grow.run(500);
    const std::size_t before = grow.out.size();
    grow.set_quantum(2048);
    grow.run(200);
    EXPECT_LE(shape_of(grow.out, before).silent_runs, 1u);
    EXPECT_EQ(shape_of(grow.out, before).backwards, 0u);
}

struct MicClockCase {
    const char* name;
    double mic_ppm;
    double uptime_s;
};

class MicClock : public ::testing::TestWithParam<MicClockCase> {};

// A microphone whose crystal drives the graph, off the machine's clock: its
// sample count and the server's nanoseconds part by ppm x uptime (0.36 s an
// hour at 100 ppm, 8.6 s a day). A recorder that comes back after that long,
// and one late frame then: the delay the samples really have stays within a
// quantum and 15 ms of the first recorder's, and the feed reports it as it is.
TEST_P(MicClock, TheDelayAfterHoursIsTheDelayOfTheFirstMinute) {
    const MicClockCase& c = GetParam();
#ifdef OLVARN_SANITIZED
    // One thread and plain arithmetic, 4 million cycles: minutes under a
    // sanitizer for nothing it could find that the hour does not show.
    if (c.uptime_s > 3600) GTEST_SKIP() << "a simulated day is for the plain build";
#endif
    FeedSim sim(1024, 0, c.mic_ppm);
    const auto cycles_of = [&](double s) { return static_cast<std::int64_t>(s * 1000.0 / sim.quantum_ms()); };
    sim.run(cycles_of(10.0));
    const double planned = sim.delays_ms.back();
    const double reported_first = static_cast<double>(sim.feed->latency_quantile_ns(0.5)) / 1e6;
    EXPECT_NEAR(reported_first, planned, 2.0);

    sim.feed = std::make_unique<SourceFeed>();  // the delay reported from here on is the new recorder's
    const std::size_t since = sim.delays_ms.size();
    sim.pause_reading(cycles_of(c.uptime_s));
    sim.run(cycles_of(10.0));
    const double after = sim.delays_ms.back();
    EXPECT_GE(after, planned - 1.0);
    EXPECT_LE(after, planned + sim.quantum_ms() + 15.0) << "after " << c.uptime_s << " s";
    EXPECT_NEAR(static_cast<double>(sim.feed->latency_quantile_ns(0.5)) / 1e6, after, 2.0) << "reported";

    const std::size_t before = sim.out.size();
    sim.cycle(false, true);
    sim.run(cycles_of(40.0));
    EXPECT_EQ(shape_of(sim.out, before).silent_runs, 1u) << "one gap for the late frame";
    EXPECT_EQ(shape_of(sim.out, before).backwards, 0u);
    EXPECT_GE(sim.delays_ms.back(), planned - 1.0);
    EXPECT_LE(sim.delays_ms.back(), planned + sim.quantum_ms() + 15.0);
    std::vector<double> real(sim.delays_ms.begin() + static_cast<std::ptrdiff_t>(since), sim.delays_ms.end());
    std::sort(real.begin(), real.end());
    std::printf("%s: first recorder %.1f ms, back after the uptime %.1f ms, 40 s after a late frame %.1f ms; "
                "real median %.1f ms, reported %.1f ms\n",
                c.name, planned, after, sim.delays_ms.back(), real[real.size() / 2],
                static_cast<double>(sim.feed->latency_quantile_ns(0.5)) / 1e6);
    EXPECT_NEAR(static_cast<double>(sim.feed->latency_quantile_ns(0.5)) / 1e6, real[real.size() / 2], 2.0)
        << "reported";
}

INSTANTIATE_TEST_SUITE_P(Table, MicClock,
                         ::testing::Values(MicClockCase{"fast_50ppm_an_hour", 50, 3600},
                                           MicClockCase{"slow_50ppm_an_hour", -50, 3600},
                                           MicClockCase{"fast_100ppm_an_hour", 100, 3600},
                                           MicClockCase{"slow_100ppm_an_hour", -100, 3600},
                                           MicClockCase{"fast_50ppm_a_day", 50, 86400},
                                           MicClockCase{"slow_100ppm_a_day", -100, 86400}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TwoClockCase {
    const char* name;
    double ppm;
};

class TwoClocks : public ::testing::TestWithParam<TwoClockCase> {};

// A consumer that forces a clock of its own: the delay stays bounded (a
// trim or a gap now and then, never a growing backlog or a run of gaps),
// and what comes out is always in order.
TEST_P(TwoClocks, TheDelayStaysBoundedForTenMinutes) {
    FeedSim sim(1024, GetParam().ppm);
    const auto cycles = static_cast<std::int64_t>(600e3 / sim.quantum_ms());
    sim.run(cycles);
    const Shape s = shape_of(sim.out);
    EXPECT_EQ(s.backwards, 0u);
    // 100 ppm is 1.6 samples a second: a glitch at most every half minute.
    EXPECT_LE(s.jumps + s.silent_runs, 20u);
    EXPECT_LE(static_cast<double>(sim.feed->latency_quantile_ns(1.0)) / 1e6, 2 * sim.quantum_ms() + 45.0);
    EXPECT_GE(static_cast<double>(sim.feed->latency_quantile_ns(0.0)) / 1e6, sim.quantum_ms());
}

INSTANTIATE_TEST_SUITE_P(Table, TwoClocks,
                         ::testing::Values(TwoClockCase{"consumer_100ppm_fast", 100},
                                           TwoClockCase{"consumer_100ppm_slow", -100},
                                           TwoClockCase{"consumer_1000ppm_slow", -1000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
