#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>

#include "audio/source_feed.h"
#include "audio/timed_ring.h"
#include "reference/clock_lock.h"

// What the processing step reports in the log: told from the processing
// thread rather than from the streams' real-time callbacks, each cause at
// most once a second.

// Samples a ring refused, reported by the processing thread rather than the
// real-time callback: summed, at most one line a second for each cause.
class RefusalReport {
public:
    RefusalReport(const char* tag, const char* cause, const char* verb = "dropping")
        : tag(tag), cause(cause), verb(verb) {}
    void add(std::uint64_t refused, std::int64_t now_ns) {
        pending += refused;
        if (pending == 0) return;
        if (last_ns != kNeverReported && now_ns - last_ns < 1000000000) return;
        std::fprintf(stderr, "%s %s, %s %llu samples\n", tag, cause, verb, static_cast<unsigned long long>(pending));
        pending = 0;
        last_ns = now_ns;
    }

private:
    static constexpr std::int64_t kNeverReported = -1;
    const char* tag;
    const char* cause;
    const char* verb;
    std::uint64_t pending = 0;
    std::int64_t last_ns = kNeverReported;
};

// The two rings' refusals.
class RingReports {
public:
    void collect(TimedRing& mic, TimedRing& ref, std::int64_t ns) {
        mic_full.add(mic.take_refused(), ns);
        mic_gaps.add(mic.take_refused_for_anchors(), ns);
        ref_full.add(ref.take_refused(), ns);
        ref_gaps.add(ref.take_refused_for_anchors(), ns);
    }

private:
    RefusalReport mic_full{"[capture]", "Ring buffer overflow"};
    RefusalReport mic_gaps{"[capture]", "Too many gaps unread in the ring"};
    RefusalReport ref_full{"[monitor]", "Ring buffer overflow"};
    RefusalReport ref_gaps{"[monitor]", "Too many gaps unread in the ring"};
};

// What the clean source's consumers were given, told from here rather than
// from its real-time callback. A microphone that stops is said once, not as
// an underrun every second: underruns are held back long enough to tell
// which they are.
class SourceReport {
public:
    SourceReport(SourceFeed& feed, std::int64_t start_ns) : feed(feed), last_mic_ns(start_ns) {}

    void microphone_frame(std::int64_t now_ns) { last_mic_ns = now_ns; }

    void collect(std::int64_t now_ns) {
        const bool mic = now_ns - last_mic_ns < kMicLostNs;
        if (!mic && !lost && feed.recorded(now_ns)) {
            std::fprintf(stderr, "[source] No microphone audio: the clean microphone carries silence until it is back\n");
            lost = true;
        } else if (mic && lost) {
            std::printf("[source] Microphone audio is back\n");
            lost = false;
            back_ns = now_ns;
        }
        const std::uint64_t silent = feed.take_underrun_samples();
        // The cushion built again after the microphone's return is still
        // part of the loss.
        if (lost || now_ns - back_ns < kHoldNs) {
            underrun_pending = 0;
        } else if (silent > 0) {
            if (underrun_pending == 0) underrun_since = now_ns;
            underrun_pending += silent;
        }
        if (underrun_pending > 0 && now_ns - underrun_since > kHoldNs) {
            underruns.add(underrun_pending, now_ns);
            underrun_pending = 0;
        }
        trims.add(feed.take_trimmed_samples(), now_ns);
        overflows.add(feed.take_overflow_frames() * FRAME_SAMPLES, now_ns);
        if (now_ns - minute_ns >= kMinuteNs) {
            // What the samples really waited from the microphone's capture
            // to leaving, over the minute: a delay that grew shows here, not
            // only at shutdown.
            minute_ns = now_ns;
            feed.latency_since(minute_mark, minute_counts);
            const std::int64_t median = SourceFeed::quantile_ns(minute_counts, 0.5);
            if (median != SourceFeed::kNever) {
                std::printf("[source] Delay from the microphone over the last minute: median %.1f ms, 99%% within %.1f ms\n",
                            static_cast<double>(median) / 1e6,
                            static_cast<double>(SourceFeed::quantile_ns(minute_counts, 0.99)) / 1e6);
            }
        }
    }

private:
    static constexpr std::int64_t kMicLostNs = 1000000000;
    static constexpr std::int64_t kHoldNs = kMicLostNs + 200000000;
    static constexpr std::int64_t kMinuteNs = 60000000000;
    SourceFeed& feed;
    std::int64_t last_mic_ns;
    std::int64_t minute_ns = last_mic_ns;
    SourceFeed::LatencyCounts minute_mark{};
    SourceFeed::LatencyCounts minute_counts{};
    bool lost = false;
    std::int64_t back_ns = std::numeric_limits<std::int64_t>::min() / 2;
    std::uint64_t underrun_pending = 0;
    std::int64_t underrun_since = 0;
    RefusalReport underruns{"[source]", "Underrun, no frame ready", "silence for"};
    RefusalReport trims{"[source]", "Backlog past the planned delay (a recorder on another clock)"};
    RefusalReport overflows{"[source]", "Ring buffer overflow"};
};

// Which clocks the reference runs on, once the lock has told them apart.
void log_clocks(const ClockLock& lock);
