#include "processing/apm_processor.h"

#include <gtest/gtest.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>

#include "support/audio_fixtures.h"

namespace {

constexpr std::size_t kFrame = 160;

std::unique_ptr<APMProcessor> make_apm() {
    auto apm = std::make_unique<APMProcessor>();
    testing::internal::CaptureStdout();
    const bool ok = apm->initialize();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "[apm] Initialized (AEC + NS_High + AGC)\n");
    return apm;
}

// Runs mic (and optionally far end) through the processor frame by frame.
Samples run(APMProcessor& apm, const Samples& mic, const Samples* far = nullptr) {
    Samples out(mic.size() / kFrame * kFrame);
    for (std::size_t f = 0; f + kFrame <= mic.size(); f += kFrame) {
        if (far != nullptr && f + kFrame <= far->size()) apm.process_render(far->data() + f);
        apm.process_capture(mic.data() + f, out.data() + f);
    }
    return out;
}

// Microphone hearing the far end after `delay_ms`, 6 dB down.
Samples echo_of(const Samples& far, int delay_ms) {
    const std::size_t d = static_cast<std::size_t>(delay_ms) * 16;
    Samples mic(far.size(), 0);
    for (std::size_t i = d; i < far.size(); ++i) mic[i] = static_cast<std::int16_t>(far[i - d] / 2);
    return mic;
}

// Far-end speech, the fixture repeated to the given length.
Samples far_end(std::size_t seconds) {
    const Samples one = read_wav(fixture_path("farend.wav"));
    Samples far;
    while (!one.empty() && far.size() < seconds * 16000) far.insert(far.end(), one.begin(), one.end());
    far.resize(std::min<std::size_t>(far.size(), seconds * 16000));
    return far;
}

// The four spoken phrases, each followed by half a second of silence; empty
// when a fixture is missing.
Samples four_phrases() {
    Samples speech;
    for (int i = 1; i <= 4; ++i) {
        const Samples p = read_wav(fixture_path("phrase" + std::to_string(i) + ".wav"));
        if (p.empty()) return {};
        speech.insert(speech.end(), p.begin(), p.end());
        speech.insert(speech.end(), 8000, 0);
    }
    return speech;
}

double erle_second_half(const Samples& in, const Samples& out) {
    const std::size_t half = out.size() / 2;
    return energy_db(in, half, out.size()) - energy_db(out, half, out.size());
}

// The canceller of record runs echo cancellation alone; the clean-up the
// rest, on its output.
TEST(APMProcessor, ConfigurationReallyApplies) {
    auto apm = make_apm();
    webrtc::AudioProcessing* e = apm->capture_chain().canceller_instance();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->echo_cancellation()->is_enabled());
    EXPECT_FALSE(e->echo_cancellation()->is_drift_compensation_enabled());
    EXPECT_EQ(e->echo_cancellation()->suppression_level(), webrtc::EchoCancellation::kModerateSuppression);
    EXPECT_FALSE(e->noise_suppression()->is_enabled());
    EXPECT_FALSE(e->gain_control()->is_enabled());
    EXPECT_FALSE(e->high_pass_filter()->is_enabled());
    webrtc::AudioProcessing* a = apm->capture_chain().cleanup_instance();
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->echo_cancellation()->is_enabled());
    EXPECT_TRUE(a->noise_suppression()->is_enabled());
    EXPECT_EQ(a->noise_suppression()->level(), webrtc::NoiseSuppression::kHigh);
    EXPECT_FALSE(a->gain_control()->is_enabled());
    EXPECT_TRUE(a->high_pass_filter()->is_enabled());
    EXPECT_EQ(a->proc_sample_rate_hz(), 16000);
    EXPECT_EQ(a->num_input_channels(), 1);
    webrtc::AudioProcessing* g = apm->capture_chain().gain_instance();
    ASSERT_NE(g, nullptr);
    EXPECT_FALSE(g->echo_cancellation()->is_enabled());
    EXPECT_FALSE(g->noise_suppression()->is_enabled());
    EXPECT_TRUE(g->gain_control()->is_enabled());
    // With the library's experimental AGC left on these read back as
    // adaptive analog and 2: the settings would be silently ignored.
    EXPECT_EQ(g->gain_control()->mode(), webrtc::GainControl::kAdaptiveDigital);
    EXPECT_EQ(g->gain_control()->target_level_dbfs(), 3);
}

TEST(APMProcessor, WithoutAnInstanceFramesPassThrough) {
    APMProcessor apm;
    Samples in(kFrame);
    for (std::size_t i = 0; i < kFrame; ++i) in[i] = static_cast<std::int16_t>(i * 37 - 3000);
    Samples out(kFrame, 0);
    apm.process_render(in.data());
    apm.process_capture(in.data(), out.data());
    EXPECT_EQ(out, in);
    EXPECT_EQ(apm.capture_chain().canceller_instance(), nullptr);
}

TEST(APMProcessor, SecondInitializeReplacesTheInstanceAndConfiguresIt) {
    auto apm = make_apm();
    const webrtc::AudioProcessing* first = apm->capture_chain().canceller_instance();
    const webrtc::AudioProcessing* first_cleanup = apm->capture_chain().cleanup_instance();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(apm->initialize());
    testing::internal::GetCapturedStdout();
    EXPECT_NE(apm->capture_chain().canceller_instance(), first);
    EXPECT_NE(apm->capture_chain().cleanup_instance(), first_cleanup);
    EXPECT_EQ(apm->capture_chain().gain_instance()->gain_control()->mode(), webrtc::GainControl::kAdaptiveDigital);
    EXPECT_TRUE(apm->capture_chain().canceller_instance()->echo_cancellation()->is_enabled());
}

TEST(APMProcessor, CancelsEchoOfTheFarEnd) {
    const Samples far = far_end(20);
    ASSERT_EQ(far.size(), 16000u * 20);
    const Samples mic = echo_of(far, 35);
    auto with_ref = make_apm();
    const double erle = erle_second_half(mic, run(*with_ref, mic, &far));
    auto without_ref = make_apm();
    const double erle_blind = erle_second_half(mic, run(*without_ref, mic));
    std::printf("echo at 35 ms, -6 dB: ERLE %.1f dB with the far end, %.1f dB without\n", erle, erle_blind);
    EXPECT_GE(erle, 15.0);
    EXPECT_GT(erle - erle_blind, 10.0);
}

// The bare library as it was set up before the daemon measured the echo's
// delay itself (its own delay-agnostic search, told 35 ms), to show what the
// measurement buys at each true delay.
std::unique_ptr<webrtc::AudioProcessing> bare() {
    AudioProcessingBuild b = build_audio_processing(CancellerOptions{.delay_agnostic = true, .extended_filter = false});
    EXPECT_EQ(b.init_error, 0);
    return std::move(b.instance);
}

Samples run_bare(webrtc::AudioProcessing& a, const Samples& mic, const Samples& far) {
    Samples out(mic.size() / kFrame * kFrame);
    webrtc::AudioFrame frame;
    for (std::size_t f = 0; f + kFrame <= mic.size(); f += kFrame) {
        frame.samples_per_channel_ = kFrame;
        frame.sample_rate_hz_ = 16000;
        frame.num_channels_ = 1;
        std::memcpy(frame.data_, far.data() + f, kFrame * 2);
        a.ProcessReverseStream(&frame);
        std::memcpy(frame.data_, mic.data() + f, kFrame * 2);
        a.set_stream_delay_ms(35);
        a.ProcessStream(&frame);
        std::memcpy(out.data() + f, frame.data_, kFrame * 2);
    }
    return out;
}

class EchoDelay : public ::testing::TestWithParam<int> {};

// 20 s of far end, measured over the second half: the library's own search
// needs most of it (and more, past 100 ms); the measured delay needs none.
TEST_P(EchoDelay, CancelsAtEveryTrueDelay) {
    const Samples far = far_end(20);
    ASSERT_EQ(far.size(), 16000u * 20);
    const Samples mic = echo_of(far, GetParam());
    auto library = bare();
    const double erle_library = erle_second_half(mic, run_bare(*library, mic, far));
    auto apm = make_apm();
    const double erle = erle_second_half(mic, run(*apm, mic, &far));
    std::printf("true delay %3d ms: ERLE %5.1f dB measured delay, %5.1f dB the library's own search\n", GetParam(),
                erle, erle_library);
    EXPECT_GE(erle, 30.0);
    ASSERT_TRUE(apm->capture_chain().echo_aligner().measured_samples().has_value());
    EXPECT_NEAR(*apm->capture_chain().echo_aligner().measured_samples(), GetParam() * 16, 16);
}

INSTANTIATE_TEST_SUITE_P(TrueDelays, EchoDelay, ::testing::Values(20, 35, 55, 80, 115, 240, 450),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

TEST(APMProcessor, HighPassRemovesDcAndMostOfA50HzHum) {
    const std::size_t n = 16000 * 4;
    Samples dc(n, 3000);
    Samples hum(n);
    for (std::size_t i = 0; i < n; ++i) {
        hum[i] = static_cast<std::int16_t>(3000.0 * std::sin(2.0 * std::numbers::pi * 50.0 * static_cast<double>(i) / 16000.0));
    }
    auto a1 = make_apm();
    const Samples dc_out = run(*a1, dc);
    auto a2 = make_apm();
    const Samples hum_out = run(*a2, hum);
    const double dc_drop = energy_db(dc, n / 2, n) - energy_db(dc_out, n / 2, n);
    const double hum_drop = energy_db(hum, n / 2, n) - energy_db(hum_out, n / 2, n);
    std::printf("DC attenuated %.1f dB, 50 Hz hum attenuated %.1f dB\n", dc_drop, hum_drop);
    EXPECT_GT(dc_drop, 30.0);
    EXPECT_GT(hum_drop, 6.0);
}

TEST(APMProcessor, StationaryNoiseIsSuppressed) {
    const std::size_t n = 16000 * 6;
    const Samples noise = white_noise(n, 1000.0, 3);
    auto apm = make_apm();
    const Samples out = run(*apm, noise);
    const double drop = energy_db(noise, n / 2, n) - energy_db(out, n / 2, n);
    std::printf("white noise attenuated %.1f dB\n", drop);
    EXPECT_GT(drop, 6.0);
}

TEST(APMProcessor, NearEndSpeechKeepsItsEnergy) {
    const Samples speech = four_phrases();
    ASSERT_FALSE(speech.empty());
    auto apm = make_apm();
    const Samples out = run(*apm, speech);
    const double change = energy_db(out, speech.size() / 2, out.size()) - energy_db(speech, speech.size() / 2, out.size());
    std::printf("near-end speech energy change %+.1f dB\n", change);
    EXPECT_GT(change, -3.0);
}

// The clean microphone's delay figure counts what the processing holds
// back; a library whose delay differed would make that figure wrong by as
// much. The canceller holds samples back only once it has had a reference.
struct DelayCase {
    const char* name;
    bool far_end;
    double far_from;  // of the run, when the reference starts
    double measure_from;
};

class ProcessingDelay : public testing::TestWithParam<DelayCase> {};

TEST_P(ProcessingDelay, CleanedSpeechIsLateByWhatTheProcessorSays) {
    const DelayCase c = GetParam();
    const Samples speech = four_phrases();
    ASSERT_FALSE(speech.empty());
    // A far end playing, its echo 40 ms late and 26 dB down, so the
    // canceller is at work and not passing the microphone through.
    Samples far = far_end(speech.size() / 16000 + 1);
    far.resize(speech.size());
    const Samples echo = echo_of(far, 40);
    Samples mic(speech.size());
    for (std::size_t i = 0; i < mic.size(); ++i) {
        mic[i] = static_cast<std::int16_t>(std::clamp(speech[i] + (c.far_end ? echo[i] / 10 : 0), -32768, 32767));
    }
    auto apm = make_apm();
    Samples removed(mic.size() / kFrame * kFrame), out(removed.size());
    const auto far_start = static_cast<std::size_t>(c.far_from * static_cast<double>(mic.size()));
    int removed_delay = -1, cleaned_delay = -1;
    for (std::size_t f = 0; f + kFrame <= out.size(); f += kFrame) {
        const bool far_now = c.far_end && f >= far_start;
        const CaptureTaps& t = apm->process(mic.data() + f, far_now ? far.data() + f : nullptr, false);
        std::copy(t.echo_removed, t.echo_removed + kFrame, removed.begin() + static_cast<std::ptrdiff_t>(f));
        std::copy(t.cleaned, t.cleaned + kFrame, out.begin() + static_cast<std::ptrdiff_t>(f));
        removed_delay = t.echo_removed_delay_samples;
        cleaned_delay = t.cleaned_delay_samples;
    }
    const std::size_t from = static_cast<std::size_t>(c.measure_from * static_cast<double>(out.size()));
    auto lag_of = [&](const Samples& o) {
        const std::size_t to = o.size() - 400;
        std::size_t best_lag = 0;
        double best = -1.0;
        for (std::size_t lag = 0; lag < 400; ++lag) {
            double dot = 0.0;
            double energy = 0.0;
            for (std::size_t i = from; i < to; ++i) {
                dot += static_cast<double>(speech[i]) * static_cast<double>(o[i + lag]);
                energy += static_cast<double>(o[i + lag]) * static_cast<double>(o[i + lag]);
            }
            const double score = energy > 0.0 ? dot / std::sqrt(energy) : 0.0;
            if (score > best) {
                best = score;
                best_lag = lag;
            }
        }
        return best_lag;
    };
    const std::size_t removed_lag = lag_of(removed), cleaned_lag = lag_of(out);
    std::printf("%s: echo removed late by %zu samples (the chain says %d), cleaned by %zu (%d)\n", c.name,
                removed_lag, removed_delay, cleaned_lag, cleaned_delay);
    EXPECT_EQ(removed_lag, static_cast<std::size_t>(removed_delay));
    EXPECT_EQ(cleaned_lag, static_cast<std::size_t>(cleaned_delay));
}

INSTANTIATE_TEST_SUITE_P(
    APMProcessor, ProcessingDelay,
    testing::Values(DelayCase{"no_reference", false, 0.0, 0.5}, DelayCase{"reference_from_the_start", true, 0.0, 0.5},
                    DelayCase{"reference_from_three_quarters", true, 0.75, 0.875}),
    [](const testing::TestParamInfo<DelayCase>& info) { return std::string(info.param.name); });

}  // namespace
