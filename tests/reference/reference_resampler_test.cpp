#include "reference/reference_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "reference/clock_lock.h"

namespace {

constexpr std::uint32_t kDen = ReferenceResampler::kDen;

// A band-limited signal defined at any (fractional) input count.
double signal(double count) {
    const double t = count / SAMPLE_RATE;
    return 4000.0 * (std::sin(2 * M_PI * 440.0 * t) + std::sin(2 * M_PI * 1330.0 * t + 1.0) +
                     std::sin(2 * M_PI * 2710.0 * t + 2.0));
}

// The position the model states is where the library really reads: the
// output matches the signal at the position (less the filter's latency) to
// a hundredth of a sample, through ratio changes, through 1:1 (where the
// library drops its fraction and the model with it), and far from count 0.
struct PhaseCase {
    const char* name;
    SampleTime origin;
    std::vector<std::uint32_t> numerators;  // one per frame of 160 outputs, repeated
    friend void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }
};

class Phase : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(Phase, TheModelIsTheLibrarysOwnPosition) {
    const PhaseCase& c = GetParam();
    ReferenceResampler r;
    ASSERT_TRUE(r.valid());
    r.restart(c.origin);
    double worst = 0;
    for (int frame = 0; frame < 400; ++frame) {
        ASSERT_TRUE(r.set_numerator(c.numerators[static_cast<std::size_t>(frame) % c.numerators.size()]));
        const std::size_t want = r.input_wanted(FRAME_SAMPLES);
        std::vector<std::int16_t> in(want);
        for (std::size_t i = 0; i < want; ++i) {
            in[i] = static_cast<std::int16_t>(std::lround(signal(static_cast<double>(r.next_input() - c.origin + static_cast<SampleTime>(i)))));
        }
        const double base = r.position_from(c.origin);
        const std::uint32_t num = r.numerator();
        std::int16_t out[FRAME_SAMPLES];
        r.process(in.data(), in.size(), out, FRAME_SAMPLES);
        if (frame < 10) continue;  // the filter's history fills first
        // Least squares of the output against the signal at the model's
        // position less a lag, around the latency: the lag found is the
        // model's error.
        auto err = [&](double lag) {
            double e = 0;
            for (std::size_t k = 0; k < FRAME_SAMPLES; ++k) {
                const double p = base + static_cast<double>(k) * num / kDen - static_cast<double>(r.latency()) - lag;
                const double d = out[k] - signal(p);
                e += d * d;
            }
            return e;
        };
        double best = 0;
        for (double step : {1.0, 0.1, 0.01, 0.001}) {
            const double a = err(best - step), b = err(best), d = err(best + step);
            const double denom = a - 2 * b + d;
            if (denom > 0) best += std::max(-step, std::min(step, 0.5 * step * (a - d) / denom));
        }
        worst = std::max(worst, std::fabs(best));
    }
    std::printf("%s: the model is off the library's phase by %.4f samples at most\n", c.name, worst);
    EXPECT_LT(worst, 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Phase,
    ::testing::Values(PhaseCase{"steady_off_one", 0, {kDen + 7}},
                      PhaseCase{"steps_either_side", 0, {kDen + 3, kDen - 5, kDen + 1, kDen - 1}},
                      PhaseCase{"through_one_to_one", 0, {kDen + 3, kDen, kDen - 2, kDen}},
                      PhaseCase{"three_hundred_days_up", std::int64_t{300} * 86400 * SAMPLE_RATE, {kDen + 3, kDen - 5}}),
    [](const auto& info) { return std::string(info.param.name); });

// A bridge's plan never lands on 1:1 (the library would drop its fraction)
// nor above the filter's limit, and moves the reference by what it must.
TEST(Bridge, NeverOneToOneNorPastTheFilter) {
    struct Case {
        double advance, ratio;
    };
    for (const Case& c : {Case{160.0, 1.0}, Case{160.0, 1.00001}, Case{170.67, 0.99995}, Case{2.0, 1.0},
                          Case{10.05, 1.0}, Case{171.0, 1.0}, Case{340.0, 1.0001}, Case{1.0, 1.0}}) {
        SCOPED_TRACE(testing::Message() << "advance " << c.advance << " at " << c.ratio);
        const auto plan = ClockLock::plan_bridge(c.advance, c.ratio);
        EXPECT_NE(plan.numerator, kDen);
        EXPECT_LE(static_cast<double>(plan.numerator) / kDen, 1.0035);
        EXPECT_GE(plan.outputs, 1u);
        EXPECT_NEAR(static_cast<double>(plan.outputs) * plan.numerator / kDen, c.advance,
                    static_cast<double>(plan.outputs) / kDen);
    }
}

}  // namespace
