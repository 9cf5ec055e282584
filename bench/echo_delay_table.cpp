// The echo canceller over rooms of every delay a real device has, offline
// (the daemon's own processing through the replay pipeline): per far-end
// sentence the reduction from half a second into it to its echo's end, and
// the speech starts the echo opened.
//   echo_delay_table [--quick] [--each]   (--each: every sentence's reduction too)
// The speech fixtures are the build tree's (run the tests once first).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "replay.h"
#include "support/audio_fixtures.h"
#include "support/echo_room.h"

namespace {

struct Row {
    double first = 0, worst = 0, median = 0;
    int starts = 0;
    int measured_ms = -1;
    long muted = 0;    // frames
    int searches = 0;  // after the first
    std::vector<double> each;  // per sentence
};

bool g_each = false;

void print_each(const Row& row) {
    if (!g_each) return;
    std::printf("      ");
    for (double v : row.each) std::printf(" %.1f", v);
    std::printf("\n");
}

// `pause_s`: that much digital silence (a monitor running while nothing
// plays) in the far end where the room switches, which moves to the pause's
// middle.
Row run(EchoRoom room, int sentences, int aggressiveness, double* after_switch, bool announced = false,
        double pause_s = 0) {
    std::vector<std::size_t> starts, ends;
    Samples far = far_end_sentences(sentences, 2.0, 8.0, starts, ends);
    if (pause_s > 0) {
        const std::size_t at = room.switch_at;
        const std::size_t n = static_cast<std::size_t>(pause_s * 16000) / 160 * 160;
        far.insert(far.begin() + static_cast<std::ptrdiff_t>(at), n, 0);
        for (std::size_t k = 0; k < starts.size(); ++k) {
            if (starts[k] >= at) {
                starts[k] += n;
                ends[k] += n;
            }
        }
        room.switch_at = at + n / 2;
    }
    const Samples mic = room_microphone(far, room);
    ReplayOptions o;
    o.vad.aggressiveness = aggressiveness;
    Row row;
    Samples out;
    out.reserve(mic.size());
    Replayer r(o, [&](const Utterance&) { ++row.starts; },
               [&](const std::int16_t* p, const FrameTrace&) { out.insert(out.end(), p, p + 160); });
    for (std::size_t f = 0; f + 160 <= mic.size(); f += 160) {
        if (announced && f == room.switch_at / 160 * 160) r.output_moved();
        r.push(mic.data() + f, far.data() + f);
    }
    r.finish();
    if (auto m = r.echo_aligner().measured_samples()) row.measured_ms = (*m + 8) / 16;
    row.muted = r.echo_aligner().muted_total();
    row.searches = r.echo_aligner().searches_again();
    std::vector<double> red;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const int delay = room.switch_at > 0 && starts[k] >= room.switch_at ? room.delay_after_ms : room.delay_ms;
        red.push_back(reduction_db(mic, out, starts[k] + 8000, ends[k] + static_cast<std::size_t>(delay) * 16));
        if (after_switch != nullptr && room.switch_at > 0 && starts[k] >= room.switch_at && *after_switch == 0) {
            *after_switch = red.back();
        }
    }
    row.each = red;
    row.first = red.front();
    row.worst = *std::min_element(red.begin(), red.end());
    std::vector<double> s = red;
    std::sort(s.begin(), s.end());
    row.median = s[s.size() / 2];
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--each") == 0) g_each = true;
    }
    if (read_wav(fixture_path("farend.wav")).empty()) {
        std::fprintf(stderr, "echo_delay_table: no speech at %s: make the fixtures first"
                             " (tests/support/make_fixtures.sh build/tests/fixtures)\n",
                     fixture_path("farend.wav").c_str());
        return 2;
    }
    const int sentences = quick ? 5 : 22;  // 3 minutes
    const int delays[] = {10, 40, 75, 120, 200, 350};

    std::printf("%-6s %-5s %7s %7s %7s %6s %9s %6s %8s\n", "delay", "room", "first", "worst", "median", "starts",
                "measured", "muted", "searches");
    for (bool tail : {false, true}) {
        for (int d : delays) {
            EchoRoom room;
            room.delay_ms = d;
            room.tail = tail;
            const Row row = run(room, sentences, 0, nullptr);
            std::printf("%4d ms %-5s %7.1f %7.1f %7.1f %6d %6d ms %6ld %8d\n", d, tail ? "tail" : "pure", row.first,
                        row.worst, row.median, row.starts, row.measured_ms, row.muted, row.searches);
            print_each(row);
            std::fflush(stdout);
        }
    }
    // One switch half-way (3 s before a sentence), with `pause_s` of a
    // silent far end there; a row of the table.
    auto switch_row = [&](int before, int after_ms, bool tail, bool announced, double pause_s) {
        EchoRoom room;
        room.delay_ms = before;
        room.delay_after_ms = after_ms;
        room.tail = tail;
        room.switch_at = static_cast<std::size_t>((2.0 + 8.0 * (sentences / 2) - 3.0) * 16000);
        double after = 0;
        const Row row = run(room, sentences, 0, &after, announced, pause_s);
        std::printf("%4d -> %3d ms %-5s %7.1f %7.1f %6d %6ld %8d\n", before, after_ms, tail ? "tail" : "pure", after,
                    row.worst, row.starts, row.muted, row.searches);
        print_each(row);
        std::fflush(stdout);
    };
    // The output moved half-way to a device with another delay: announced as
    // the server does (the monitor relinked), and unannounced (a device whose
    // delay changed by itself).
    std::printf("\nswitch half-way: delay before -> after: first sentence after the switch, worst, starts, muted,"
                " searches\n");
    // Small moves too: a device that drops or adds a buffer of its own.
    const int switches[][2] = {{40, 200}, {200, 40}, {75, 350}, {120, 100}, {40, 28}, {120, 150}};
    for (bool announced : {true, false}) {
        std::printf("%s\n", announced ? "announced" : "unannounced");
        for (const auto& sw : switches) {
            for (bool tail : {false, true}) switch_row(sw[0], sw[1], tail, announced, 0.0);
        }
    }
    // The same unannounced, and no switch at all, across a long pause of
    // digital silence: the echo stages rest in it.
    constexpr double kPauseS = 30.0;  // past the rest's 15 s
    std::printf("\nacross 30 s of a silent far end: delay before -> after: first sentence after the pause, worst,"
                " starts, muted, searches\n");
    const int across[][2] = {{40, 40}, {200, 200}, {40, 200}, {200, 40}, {120, 150}, {40, 28}};
    for (const auto& sw : across) {
        for (bool tail : {false, true}) switch_row(sw[0], sw[1], tail, false, kPauseS);
    }
    return 0;
}
