// olvarn-clock-mic: a virtual microphone on a crystal of its own, for the
// private PipeWire server of tests and measurements (not installed).
//
//   olvarn-clock-mic [--ppm P] [--delay-ms D] [--gain G] [--noise-dbfs N] [--name NODE] [--driver-priority N]
//                    [--clock own|graph]
//
// It is an Audio/Source node NODE (default "clockmic") that hears:
//  - the default output, through a room echo: its monitor, D ms later
//    (default 40), times G (default 1.0);
//  - whatever is played into its sink "NODE-near" (a talker in the room);
//  - a noise floor at N dBFS (default -60), as every real microphone has.
//
// Alone, it drives its own graph at 48 kHz x (1 + P ppm) on the server's
// clock, as a USB microphone's crystal does, and samples the room on that
// clock: the echo is the output resampled by 1 + P ppm. Its priority as a
// driver is N (default 1, below every device of the private server). Above
// the outputs' (2000) it drives the graph: the output and every consumer
// follow it (pw-top shows it as their driver; pw-profiler on 0.3.65 lists
// only the server's own drivers, not a client's). When the server puts
// it under another driver (its consumer is grouped with the output's), it
// delivers what a rate-matched device delivers once its rate matching has
// settled: the room sampled on the driver's clock.
//
// With --clock graph it never drives: a microphone on the graph's clock from
// the start, for tests whose consumer is grouped with the output anyway. A
// node that drove and is then put under another driver has its converter
// reconfigured by the loop thread while the data thread runs it (0.3.65;
// both threads inside audioconvert in the core dumps, about one link in 25
// under load); a node that never drove does not go through that change.
//
// All three streams share one context and so one data thread: the process
// callbacks never run at the same time, and the rings between them need no
// locks. A line on standard error says when it starts or stops driving.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/node/io.h>
#include <speex/speex_resampler.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 48000;

std::atomic<bool> g_run{true};
void on_signal(int) { g_run.store(false); }

// One producer and one consumer on the same thread: a plain FIFO.
class Fifo {
public:
    explicit Fifo(std::size_t capacity) : data(capacity) {}
    std::size_t size() const { return count; }
    void push(const float* s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (count == data.size()) {  // full: the oldest goes
                tail = (tail + 1) % data.size();
                --count;
            }
            data[(tail + count) % data.size()] = s[i];
            ++count;
        }
    }
    std::size_t pop(float* s, std::size_t n) {
        const std::size_t k = std::min(n, count);
        for (std::size_t i = 0; i < k; ++i) s[i] = data[(tail + i) % data.size()];
        tail = (tail + k) % data.size();
        count -= k;
        return k;
    }

private:
    std::vector<float> data;
    std::size_t tail = 0;
    std::size_t count = 0;
};

struct Options {
    double ppm = 0.0;
    double delay_ms = 40.0;
    double gain = 1.0;
    double noise_dbfs = -60.0;
    std::string name = "clockmic";
    std::string driver_priority = "1";
    bool own_clock = true;
};

struct Mic {
    Options opt;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* out = nullptr;
    pw_stream* echo = nullptr;
    pw_stream* near = nullptr;
    spa_hook out_listener{}, echo_listener{}, near_listener{};
    // Set by the loop thread when the server hands the node another driver's
    // position (it maps that driver's memory, and unmaps the last one's).
    // Read in the data thread, and only while this node drives: then it is
    // its own, and stays mapped.
    std::atomic<spa_io_position*> position{nullptr};
    bool on_server = false;  // loop thread, under its lock: the node is registered
    bool streaming = false;  // loop thread, under its lock: the server runs the node

    Fifo air{kRate * 4};  // the echo, on this microphone's clock
    Fifo near_fifo{kRate * 4};
    bool primed = false;  // the echo path holds its delay
    std::atomic<int> dry{0};
    std::atomic<int> lost{0};
    std::uint64_t cycles_now = 0;     // data thread: the cycle being served
    std::uint64_t cycles_served = 0;  // and the one served before
    SpeexResamplerState* crystal = nullptr;
    std::vector<float> scratch = std::vector<float>(16384);
    std::minstd_rand noise_rng{7};
    float noise_peak = 0.0f;
    bool driving = false;
    bool told = false;  // the first cycle's role has been logged
    bool driving_before = false;

    // Timing of the cycles it drives, on CLOCK_MONOTONIC.
    std::atomic<std::uint64_t> cycle_nsec{0};
    std::atomic<std::uint64_t> next_nsec{0};
    std::atomic<std::uint32_t> quantum{1024};
    std::atomic<std::uint64_t> cycles_triggered{0};
    std::uint64_t ticks = 0;
};

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The newest buffer of a capture stream: its samples, or none.
std::pair<const float*, std::size_t> dequeue(pw_stream* s, pw_buffer*& b) {
    b = pw_stream_dequeue_buffer(s);
    if (b == nullptr) return {nullptr, 0};
    spa_data& d = b->buffer->datas[0];
    if (d.data == nullptr || d.chunk == nullptr) return {nullptr, 0};
    const std::uint32_t off = std::min(d.chunk->offset, d.maxsize);
    const std::uint32_t size = std::min(d.chunk->size, d.maxsize - off);
    return {reinterpret_cast<const float*>(static_cast<std::uint8_t*>(d.data) + off), size / sizeof(float)};
}

// What the loudspeaker plays reaches the air, sampled by this microphone's
// clock: on its own crystal, resampled by 1 + ppm; under another driver, as
// it comes.
void on_echo_process(void* data) {
    auto* m = static_cast<Mic*>(data);
    pw_buffer* b = nullptr;
    auto [samples, count] = dequeue(m->echo, b);
    while (count > 0) {
        const std::size_t n = std::min(count, m->scratch.size() / 2);
        if (m->driving) {
            spx_uint32_t in_len = static_cast<spx_uint32_t>(n);
            spx_uint32_t out_len = static_cast<spx_uint32_t>(m->scratch.size());
            speex_resampler_process_float(m->crystal, 0, samples, &in_len, m->scratch.data(), &out_len);
            m->air.push(m->scratch.data(), out_len);
        } else {
            m->air.push(samples, n);
        }
        samples += n;
        count -= n;
    }
    if (b != nullptr) pw_stream_queue_buffer(m->echo, b);
}

void on_near_process(void* data) {
    auto* m = static_cast<Mic*>(data);
    pw_buffer* b = nullptr;
    auto [samples, count] = dequeue(m->near, b);
    m->near_fifo.push(samples, count);
    if (b != nullptr) pw_stream_queue_buffer(m->near, b);
}

void on_out_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* m = static_cast<Mic*>(data);
    m->streaming = state == PW_STREAM_STATE_STREAMING;
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
        m->on_server = true;
        pw_thread_loop_signal(m->loop, false);
    }
}

int nothing(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) { return 0; }

void on_out_io_changed(void* data, std::uint32_t id, void* area, std::uint32_t) {
    if (id == SPA_IO_Position) static_cast<Mic*>(data)->position.store(static_cast<spa_io_position*>(area));
}

// The room, as this microphone samples it, into out[0..n): the echo once the
// air holds its delay, the talker, the noise floor.
void sample_room(Mic& m, float* out, std::uint32_t n) {
    const auto delay = static_cast<std::size_t>(m.opt.delay_ms * kRate / 1000.0);
    if (!m.primed && m.air.size() >= delay + n) {
        // The echo arrives in the output's cycles: drop what came beyond
        // the delay, so each sample taken is `delay` old when the next is due.
        for (std::size_t excess = m.air.size() - delay - n; excess > 0;) {
            excess -= m.air.pop(m.scratch.data(), std::min(excess, m.scratch.size()));
        }
        m.primed = true;
    }
    std::fill(out, out + n, 0.0f);
    if (m.primed) {
        // Cycles its driver lost (the graph was still busy with the last
        // one): the air went on meanwhile, as it does past a device's xrun,
        // so what this microphone would have sampled then is lost.
        const std::uint64_t cycles = m.cycles_now - m.cycles_served;
        if (m.driving && cycles > 1) {
            for (std::uint64_t k = 1; k < cycles; ++k) (void)m.air.pop(m.scratch.data(), std::min<std::size_t>(n, m.scratch.size()));
            m.lost.fetch_add(static_cast<int>(cycles - 1));
        }
        if (m.air.pop(out, n) < n) {  // ran dry: wait for the delay again
            m.primed = false;
            m.dry.fetch_add(1);
        }
        for (std::uint32_t i = 0; i < n; ++i) out[i] *= static_cast<float>(m.opt.gain);
    }
    float* near = m.scratch.data();
    const std::size_t k = m.near_fifo.pop(near, std::min<std::size_t>(n, m.scratch.size()));
    for (std::size_t i = 0; i < k; ++i) out[i] += near[i];
    std::uniform_real_distribution<float> noise(-m.noise_peak, m.noise_peak);
    for (std::uint32_t i = 0; i < n; ++i) out[i] += noise(m.noise_rng);
}

void on_out_process(void* data) {
    auto* m = static_cast<Mic*>(data);
    const bool driving = pw_stream_is_driving(m->out);
    if (driving != m->driving || !m->told) {
        m->told = true;
        m->driving = driving;
        std::fprintf(stderr, "[clockmic] %s\n",
                     driving ? "driving its own clock" : "following another driver, rate-matched");
    }
    if (driving) {
        // Counted only while driving: cycles triggered while it followed
        // were never its own.
        const bool was_driving = m->driving_before;
        m->cycles_served = was_driving ? m->cycles_now : m->cycles_triggered.load() - 1;
        m->cycles_now = m->cycles_triggered.load();
    }
    m->driving_before = driving;
    spa_io_position* const position = driving ? m->position.load() : nullptr;
    if (position != nullptr) {
        // A driver stamps its cycle, as an audio device's driver does.
        spa_io_clock& c = position->clock;
        c.nsec = m->cycle_nsec.load();
        c.next_nsec = m->next_nsec.load();
        c.rate = SPA_FRACTION(1, kRate);
        c.position = m->ticks;
        c.rate_diff = 1.0;
        m->ticks += c.duration != 0 ? c.duration : m->quantum.load();
    }
    // Following, the quantum is what the buffer asks for.
    if (position != nullptr && position->clock.duration != 0) {
        m->quantum.store(static_cast<std::uint32_t>(position->clock.duration));
    }
    pw_buffer* b = pw_stream_dequeue_buffer(m->out);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data != nullptr) {
        std::uint32_t n = m->quantum.load();
        if (b->requested != 0) n = static_cast<std::uint32_t>(b->requested);
        n = std::min<std::uint32_t>(n, d.maxsize / sizeof(float));
        sample_room(*m, static_cast<float*>(d.data), n);
        d.chunk->offset = 0;
        d.chunk->stride = sizeof(float);
        d.chunk->size = n * sizeof(float);
    }
    pw_stream_queue_buffer(m->out, b);
}

const pw_stream_events echo_events = {PW_VERSION_STREAM_EVENTS, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, on_echo_process, nullptr, nullptr, nullptr};
const pw_stream_events near_events = {PW_VERSION_STREAM_EVENTS, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, on_near_process, nullptr, nullptr, nullptr};
const pw_stream_events out_events = {PW_VERSION_STREAM_EVENTS, nullptr, on_out_state_changed, nullptr, on_out_io_changed,
                                     nullptr, nullptr, nullptr, on_out_process, nullptr, nullptr, nullptr};

bool connect(pw_stream* s, pw_direction dir, std::uint32_t flags) {
    std::uint8_t buf[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = kRate;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    return pw_stream_connect(s, dir, PW_ID_ANY, static_cast<pw_stream_flags>(flags), params, 1) == 0;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (a == "--ppm") {
            o.ppm = std::atof(v);
        } else if (a == "--delay-ms") {
            o.delay_ms = std::atof(v);
        } else if (a == "--gain") {
            o.gain = std::atof(v);
        } else if (a == "--noise-dbfs") {
            o.noise_dbfs = std::atof(v);
        } else if (a == "--name") {
            o.name = v;
        } else if (a == "--driver-priority") {
            o.driver_priority = std::to_string(std::atoi(v));
        } else if (a == "--clock" && (std::strcmp(v, "own") == 0 || std::strcmp(v, "graph") == 0)) {
            o.own_clock = std::strcmp(v, "own") == 0;
        } else {
            return false;
        }
    }
    return o.delay_ms >= 0 && std::fabs(o.ppm) < 10000;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a SIGTERM while it connects ends it as cleanly as one later.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    Mic m;
    if (!parse(argc, argv, m.opt)) {
        std::fprintf(stderr,
                     "usage: %s [--ppm P] [--delay-ms D] [--gain G] [--noise-dbfs N] [--name NODE] [--driver-priority N] "
                     "[--clock own|graph]\n",
                     argv[0]);
        return 2;
    }
    // Uniform noise of peak a has an RMS of a / sqrt(3).
    m.noise_peak = static_cast<float>(std::pow(10.0, m.opt.noise_dbfs / 20.0) * std::sqrt(3.0));
    // In/out = 1 / (1 + ppm), as an exact fraction at 1 ppm resolution, set
    // once: the library only rescales its phase when the ratio changes.
    int err = 0;
    const auto num = static_cast<std::uint32_t>(1000000);
    const auto den = static_cast<std::uint32_t>(std::lround(1000000.0 + m.opt.ppm));
    m.crystal = speex_resampler_init_frac(1, num, den, kRate, kRate, 10, &err);
    if (m.crystal == nullptr) return 2;
    speex_resampler_skip_zeros(m.crystal);

    pw_init(&argc, &argv);
    m.loop = pw_thread_loop_new("clockmic", nullptr);
    m.context = pw_context_new(pw_thread_loop_get_loop(m.loop),
                               pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    m.core = m.context != nullptr ? pw_context_connect(m.context, nullptr, 0) : nullptr;
    if (m.core == nullptr) {
        std::fprintf(stderr, "[clockmic] cannot connect to the audio server\n");
        return 1;
    }
    const std::string near_name = m.opt.name + "-near";
    m.echo = pw_stream_new(m.core, (m.opt.name + "-room").c_str(),
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_NODE_NAME,
                                             (m.opt.name + "-room").c_str(), nullptr));
    m.near = pw_stream_new(m.core, near_name.c_str(),
                           pw_properties_new(PW_KEY_MEDIA_CLASS, "Audio/Sink", PW_KEY_NODE_NAME, near_name.c_str(),
                                             PW_KEY_PRIORITY_SESSION, "0", nullptr));
    m.out = pw_stream_new(m.core, m.opt.name.c_str(),
                          pw_properties_new(PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME,
                                            m.opt.name.c_str(), PW_KEY_PRIORITY_DRIVER, m.opt.driver_priority.c_str(), PW_KEY_PRIORITY_SESSION,
                                            "0", nullptr));
    pw_stream_add_listener(m.echo, &m.echo_listener, &echo_events, &m);
    pw_stream_add_listener(m.near, &m.near_listener, &near_events, &m);
    pw_stream_add_listener(m.out, &m.out_listener, &out_events, &m);
    const std::uint32_t rt = PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS;
    if (!connect(m.echo, PW_DIRECTION_INPUT, rt | PW_STREAM_FLAG_AUTOCONNECT) ||
        !connect(m.near, PW_DIRECTION_INPUT, rt) || !connect(m.out, PW_DIRECTION_OUTPUT, m.opt.own_clock ? rt | PW_STREAM_FLAG_DRIVER : rt)) {
        std::fprintf(stderr, "[clockmic] cannot connect its streams\n");
        return 1;
    }
    pw_thread_loop_start(m.loop);
    // The start line says the node is there to link to: a caller that names
    // it before then gets the session manager's default instead.
    pw_thread_loop_lock(m.loop);
    for (int waited = 0; !m.on_server && g_run.load() && waited < 10; ++waited) pw_thread_loop_timed_wait(m.loop, 1);
    const bool on_server = m.on_server;
    pw_thread_loop_unlock(m.loop);
    if (!on_server && g_run.load()) std::fprintf(stderr, "[clockmic] its node is not on the server after 10 s\n");
    char clock[32] = "the graph's clock";
    if (m.opt.own_clock) std::snprintf(clock, sizeof(clock), "%+.1f ppm", m.opt.ppm);
    std::printf("[clockmic] %s at %s, echo %.1f ms x %.2f, noise %.0f dBFS\n", m.opt.name.c_str(), clock,
                m.opt.delay_ms, m.opt.gain, m.opt.noise_dbfs);
    std::fflush(stdout);

    // Its crystal: cycles of one quantum at 48 kHz x (1 + ppm).
    pw_loop* const data_loop = pw_data_loop_get_loop(pw_context_get_data_loop(m.context));
    const double hz = kRate * (1.0 + m.opt.ppm * 1e-6);
    std::uint64_t t = now_ns();
    while (g_run.load()) {
        const std::uint32_t q = m.quantum.load();
        const auto period = static_cast<std::uint64_t>(std::llround(q * 1e9 / hz));
        timespec ts{static_cast<time_t>(t / 1000000000ull), static_cast<long>(t % 1000000000ull)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && g_run.load()) {
        }
        m.cycle_nsec.store(t);
        m.next_nsec.store(t + period);
        m.cycles_triggered.fetch_add(1);
        {
            // A triggered cycle runs the node's converter on the data thread,
            // while the server reconfigures that converter from the loop
            // thread (pausing the node first) when a consumer links: the two
            // at once crashed the fixture. So a cycle is triggered only while
            // the node is streaming, and waited for under the loop's lock,
            // which the loop thread holds while it handles the server's
            // messages. Nothing is left queued for the teardown either.
            pw_thread_loop_lock(m.loop);
            if (m.streaming && pw_stream_is_driving(m.out) && pw_stream_trigger_process(m.out) == 0) {
                pw_loop_invoke(data_loop, nothing, 0, nullptr, 0, true, nullptr);
            }
            pw_thread_loop_unlock(m.loop);
        }
        t += period;
        if (const int l = m.lost.exchange(0); l > 0) {
            std::fprintf(stderr, "[clockmic] %d cycles lost: their samples are skipped\n", l);
        }
        if (const int d = m.dry.exchange(0); d > 0) {
            std::fprintf(stderr, "[clockmic] the echo path ran dry %d times: its delay restarts\n", d);
        }
    }
    // The streams go while their loop still runs, under its lock, so their
    // teardown (io areas cleared, nodes taken out of the data thread's
    // graph) happens in the order the loop expects.
    pw_thread_loop_lock(m.loop);
    pw_stream_destroy(m.out);
    pw_stream_destroy(m.near);
    pw_stream_destroy(m.echo);
    pw_thread_loop_unlock(m.loop);
    pw_thread_loop_stop(m.loop);
    pw_core_disconnect(m.core);
    pw_context_destroy(m.context);
    pw_thread_loop_destroy(m.loop);
    speex_resampler_destroy(m.crystal);
    pw_deinit();
    return 0;
}
