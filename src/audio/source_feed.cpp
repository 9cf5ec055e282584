#include "audio/source_feed.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>


void SourceFeed::push(const std::int16_t* frame, std::int64_t mic_ns, std::int64_t now_ns, std::int64_t held_ns) {
    // Nobody recording: nothing to keep, and nothing to report.
    if (!recorded(now_ns)) return;
    Frame f;
    f.mic_ns = mic_ns;
    f.held_ns = held_ns;
    std::memcpy(f.samples, frame, sizeof(f.samples));
    if (!ring.write(&f, 1)) overflow.fetch_add(1, std::memory_order_relaxed);
    if (mic_ns != kNever) {
        newest_end_ns.store(mic_ns + static_cast<std::int64_t>(FRAME_SAMPLES) * kNanosPerSample,
                            std::memory_order_relaxed);
    }
}

void SourceFeed::note_waiting(std::uint64_t samples) {
    if (samples < kLongestWaitSamples) waiting_block = std::max(waiting_block, samples);
    if (++notes_in_block == kPlanMemoryNotes) {
        notes_in_block = 0;
        waiting_prev = waiting_block;
        waiting_block = FRAME_SAMPLES;
    }
    waiting_max.store(std::max(waiting_block, waiting_prev), std::memory_order_relaxed);
}

void SourceFeed::away() {
    seen_ns.store(kNever, std::memory_order_relaxed);
    last_fill_ns = kNever;
}

bool SourceFeed::recorded(std::int64_t now_ns) const {
    const std::int64_t seen = seen_ns.load(std::memory_order_relaxed);
    return seen != kNever && now_ns - seen <= kGoneNs;
}

std::uint64_t SourceFeed::samples_ready() const { return ring.available() * FRAME_SAMPLES + (FRAME_SAMPLES - used); }

void SourceFeed::drop(std::uint64_t samples) {
    const std::uint64_t from_current = std::min<std::uint64_t>(samples, FRAME_SAMPLES - used);
    used += from_current;
    samples -= from_current;
    // Whole frames, then part of the next one. Frames dropped unseen leave
    // nothing to compare the next one's stamp with.
    if (ring.discard(samples / FRAME_SAMPLES) > 0) expect_ns = kNever;
    if (samples % FRAME_SAMPLES != 0 && next_frame()) used = samples % FRAME_SAMPLES;
}

bool SourceFeed::next_frame() {
    if (ring.read(&current, 1) != 1) return false;
    used = 0;
    // Time the microphone lost between two frames (a cycle its stream
    // missed) is time no frame can fill.
    if (expect_ns != kNever && current.mic_ns != kNever && current.mic_ns - expect_ns > 2 * kNanosPerSample) {
        mic_gap = true;
    }
    expect_ns = current.mic_ns == kNever ? kNever
                                          : current.mic_ns + static_cast<std::int64_t>(FRAME_SAMPLES) * kNanosPerSample;
    return true;
}

void SourceFeed::tell_silence(std::size_t n) {
    if (cause == Silence::Unknown && (used < FRAME_SAMPLES || next_frame())) {
        // Where the frames resume after a jump in the microphone's time (a
        // cycle its stream lost), the silence is that loss, not ours.
        // Otherwise it is an underrun, and the cushion widens by a frame, up
        // to a read more: a consumer on a faster clock then runs dry minutes
        // apart instead of every few seconds, and a loaded machine gets the
        // slack it needs.
        cause = mic_gap ? Silence::MicrophoneGap : Silence::Underrun;
        if (cause == Silence::Underrun && widen_on_underrun) {
            extra_cushion = std::min<std::uint64_t>(extra_cushion + FRAME_SAMPLES, n + FRAME_SAMPLES);
        }
    }
    if (cause == Silence::Unknown) return;
    (cause == Silence::MicrophoneGap ? gaps : underrun).fetch_add(pending_silence, std::memory_order_relaxed);
    pending_silence = 0;
}

std::uint64_t SourceFeed::align(std::uint64_t ready, std::size_t n, std::uint64_t lag, std::int64_t cycle_ns) {
    const std::uint64_t want = wanted_age(n, lag);
    // By count, a read and a margin always stay: the microphone's stamps can
    // jump when the graph is rearranged (a consumer coming or going) while
    // its samples run on without a gap.
    const std::uint64_t keep = n + kCountFloor;
    const std::uint64_t most = ready > keep ? ready - keep : 0;
    std::uint64_t dropped = 0;
    // Frame by frame, each by its own stamp: the microphone's lost time
    // between two frames is no sample to drop.
    while (dropped < most) {
        if (used == FRAME_SAMPLES) {
            if (!next_frame()) break;
        }
        if (cycle_ns == kNever || current.mic_ns == kNever) {
            // No clock to go by: by count.
            const std::uint64_t left = ready - dropped;
            const std::uint64_t k = left > want ? std::min(left - want, most - dropped) : 0;
            drop(k);
            dropped += k;
            break;
        }
        const std::int64_t oldest_ns = current.mic_ns + static_cast<std::int64_t>(used) * kNanosPerSample;
        const std::int64_t age = (cycle_ns - oldest_ns) / kNanosPerSample;
        if (age <= static_cast<std::int64_t>(want)) break;
        const std::uint64_t k = std::min<std::uint64_t>(
            {static_cast<std::uint64_t>(age) - want, FRAME_SAMPLES - used, most - dropped});
        used += k;
        dropped += k;
    }
    return dropped;
}

std::uint64_t SourceFeed::oldest_age(std::int64_t cycle_ns, std::uint64_t ready) {
    if (ready == 0) return 0;
    if (used == FRAME_SAMPLES && !next_frame()) return 0;
    if (cycle_ns == kNever || current.mic_ns == kNever) return ready + FRAME_SAMPLES;  // by count
    const std::int64_t age =
        (cycle_ns - (current.mic_ns + static_cast<std::int64_t>(used) * kNanosPerSample)) / kNanosPerSample;
    return age > 0 ? static_cast<std::uint64_t>(age) : 0;
}

std::size_t SourceFeed::take(std::int16_t* out, std::size_t n, std::int64_t cycle_ns, std::int64_t after_ns) {
    std::size_t got = 0;
    while (got < n) {
        if (used == FRAME_SAMPLES) {
            if (!next_frame()) break;
        }
        if (got == 0 && cycle_ns != kNever && current.mic_ns != kNever) {
            // From the microphone hearing the sample to its leaving the node.
            const std::int64_t ns = cycle_ns + after_ns + current.held_ns -
                                    (current.mic_ns + static_cast<std::int64_t>(used) * kNanosPerSample);
            const auto bucket = static_cast<std::size_t>(std::clamp<std::int64_t>(ns / kBucketNs, 0, kBuckets - 1));
            latency[bucket].fetch_add(1, std::memory_order_relaxed);
        }
        const std::size_t k = std::min(n - got, FRAME_SAMPLES - used);
        std::memcpy(out + got, current.samples + used, k * sizeof(std::int16_t));
        used += k;
        got += k;
    }
    return got;
}

void SourceFeed::fill(std::int16_t* out, std::size_t n, std::int64_t cycle_ns, std::int64_t now_ns,
                      std::int64_t after_ns) {
    seen_ns.store(now_ns, std::memory_order_relaxed);
    last_n.store(n, std::memory_order_relaxed);
    begin_read(n, now_ns);
    const std::uint64_t lag = plan_lag(cycle_ns, n);
    const std::uint64_t ready = samples_ready();
    // Only a jump in the microphone's time at this read (or right after it)
    // explains a shortfall now.
    if (state == State::Running) mic_gap = false;
    const std::uint64_t oldest = oldest_age(cycle_ns, ready);
    if (state != State::Running) {
        if (!start_reading(out, n, ready, oldest, lag, cycle_ns)) return;
    } else {
        keep_aligned(n, ready, oldest, lag, cycle_ns);
    }
    const std::size_t got = take(out, n, cycle_ns, after_ns);
    served.fetch_add(got, std::memory_order_relaxed);
    if (got < n) fell_short(out, n, got, lag);
}

void SourceFeed::begin_read(std::size_t n, std::int64_t now_ns) {
    const bool returning = last_fill_ns == kNever || now_ns - last_fill_ns > kGoneNs;
    last_fill_ns = now_ns;
    if (returning) {
        // Whatever waits was written for an earlier consumer (or before the
        // producer saw it go): stale. The first cushion is not an underrun.
        drop(samples_ready());
        state = State::Idle;
        extra_cushion = 0;
        pending_silence = 0;
    } else if (state == State::Running && (n > aligned_n + kReadSlack || n + kReadSlack < aligned_n)) {
        // The quantum changed (a consumer with other latency needs came or
        // went): start again at the delay of the new one. Neither an
        // underrun nor a backlog.
        state = State::Idle;
    }
}

bool SourceFeed::start_reading(std::int16_t* out, std::size_t n, std::uint64_t ready, std::uint64_t oldest,
                               std::uint64_t lag, std::int64_t cycle_ns) {
    if (state == State::Priming) tell_silence(n);
    if (ready < n + kCountFloor || oldest < wanted_age(n, lag)) {
        std::fill(out, out + n, std::int16_t{0});
        if (state == State::Priming) {
            pending_silence += n;
            tell_silence(n);
        }
        return false;
    }
    (void)align(ready, n, lag, cycle_ns);
    state = State::Running;
    aligned_n = n;
    aligned_lag = lag;
    mic_gap = false;
    return true;
}

void SourceFeed::keep_aligned(std::size_t n, std::uint64_t ready, std::uint64_t oldest, std::uint64_t lag,
                              std::int64_t cycle_ns) {
    if (oldest > n + wanted_age(n, aligned_lag) + kTrimMargin && ready > 2 * n + kCountFloor + kTrimMargin) {
        // A backlog by the stamps and by count both: a jump of the stamps
        // alone (the graph rearranged) is no backlog.
        trimmed.fetch_add(align(ready, n, aligned_lag, cycle_ns), std::memory_order_relaxed);
        return_wait = 0;
    } else if (aligned_lag > lag + kReturnSlack && oldest > wanted_age(n, lag) + kReturnSlack) {
        // The lateness the position was set for has not come back: the
        // delay it added goes, at a quiet spot.
        return_wait += n;
        if (quiet_here() || return_wait >= kReturnWaitSamples) {
            trimmed.fetch_add(align(ready, n, lag, cycle_ns), std::memory_order_relaxed);
            aligned_lag = lag;
            return_wait = 0;
        }
    } else {
        return_wait = 0;
    }
}

void SourceFeed::fell_short(std::int16_t* out, std::size_t n, std::size_t got, std::uint64_t lag) {
    // Silence for the time no frame was ready; the cushion is built again
    // before reading on, so one late frame is one gap, not many. Whose the
    // silence was is told once the frames come again.
    std::fill(out + got, out + n, std::int16_t{0});
    pending_silence = n - got;
    cause = Silence::Unknown;
    // A producer later than planned for is planned for from now on by its
    // lag; a shortfall at the lag planned for is a consumer faster than the
    // microphone, which a wider cushion holds off.
    widen_on_underrun = lag <= aligned_lag;
    state = State::Priming;
}

std::uint64_t SourceFeed::plan_lag(std::int64_t cycle_ns, std::size_t n) {
    // How far the producer is behind the graph now (a read that comes after
    // this cycle's frames finds it ahead: no lag).
    const std::int64_t newest = newest_end_ns.load(std::memory_order_relaxed);
    if (cycle_ns != kNever && newest != kNever && cycle_ns > newest && cycle_ns - newest < kLongestLagNs) {
        lag_block = std::max<std::uint64_t>(lag_block, static_cast<std::uint64_t>((cycle_ns - newest) / kNanosPerSample));
    }
    block_read += n;
    if (block_read >= kPlanMemorySamples) {
        block_read = 0;
        lag_prev = lag_block;
        lag_block = FRAME_SAMPLES;
    }
    return std::max({lag_block, lag_prev, waiting_max.load(std::memory_order_relaxed)});
}

bool SourceFeed::quiet_here() {
    if (used == FRAME_SAMPLES && !next_frame()) return false;
    std::uint32_t sum = 0;
    for (std::size_t i = used; i < FRAME_SAMPLES; ++i) sum += static_cast<std::uint32_t>(std::abs(current.samples[i]));
    return sum < kQuietMagnitude * static_cast<std::uint32_t>(FRAME_SAMPLES - used);
}

std::int64_t SourceFeed::latency_quantile_ns(double q) const {
    LatencyCounts counts{};
    for (std::size_t i = 0; i < kBuckets; ++i) counts[i] = latency[i].load(std::memory_order_relaxed);
    return quantile_ns(counts, q);
}

void SourceFeed::latency_since(LatencyCounts& mark, LatencyCounts& out) const {
    for (std::size_t i = 0; i < kBuckets; ++i) {
        const std::uint64_t now = latency[i].load(std::memory_order_relaxed);
        out[i] = now - mark[i];
        mark[i] = now;
    }
}

std::int64_t SourceFeed::quantile_ns(const LatencyCounts& counts, double q) {
    std::uint64_t total = 0;
    for (const std::uint64_t c : counts) total += c;
    if (total == 0) return kNever;
    const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total - 1));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
        seen += counts[i];
        // The bucket's middle.
        if (seen > rank) return static_cast<std::int64_t>(i) * kBucketNs + kBucketNs / 2;
    }
    return static_cast<std::int64_t>(kBuckets) * kBucketNs;
}
