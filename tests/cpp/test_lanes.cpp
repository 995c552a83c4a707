// Samples in SIMD lanes against the one-sample pipeline: every output bit for
// bit, whatever the sample's position in its block, its neighbours, the
// block's fill or the instruction set the dispatch chose.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "driver/lane_runner.hpp"
#include "inclusions/inclusion_set.hpp"
#include "lanes/lane_block.hpp"

using namespace tmatrix;

namespace {

constexpr std::size_t frequency_count = 2;

struct Sample {
    InclusionSet set;
    MineralProperties mineral;
    FluidProperties fluid;
    double phi;
    double frequencies[frequency_count];
    double angle;
};

// Random rocks over every mode and pore shape the kernels branch on: near
// spheres (series), flat pores (closed form), spheres, prolate pores; shares
// 0, 1 and between; mobilities and frequencies over many decades, so that
// the relaxation factors' imaginary parts fall on both sides of 1.
Sample random_sample(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto pick = [&](std::initializer_list<double> values) {
        return *(values.begin() + static_cast<std::size_t>(u(rng) * values.size()) % values.size());
    };
    Sample s;
    const std::size_t families = 1 + static_cast<std::size_t>(u(rng) * 4) % 4;
    std::vector<double> alpha, fractions;
    for (std::size_t n = 0; n < families; ++n) {
        const double kind = u(rng);
        alpha.push_back(kind < 0.3 ? 0.9 + 0.1 * u(rng) : kind < 0.9 ? std::pow(10.0, -4.0 * u(rng)) : kind < 0.95 ? 1.0 : 1.5);
        fractions.push_back(u(rng));
    }
    double total = 0.0;
    for (double f : fractions) total += f;
    for (double& f : fractions) f /= total;
    const double con = pick({0.0, 1.0, 0.3, 0.5});
    const double any = pick({0.0, 1.0, 0.25, 0.7});
    rebuild_inclusion_set(s.set, alpha.data(), fractions.data(), families, con, any);
    s.mineral = {30e9 + 70e9 * u(rng), 5e9 + 40e9 * u(rng), 2000.0 + 1000.0 * u(rng)};
    s.fluid = {u(rng) < 0.05 ? 0.0 : 0.01e9 + 3e9 * u(rng), 100.0 + 1100.0 * u(rng), std::pow(10.0, 6.0 * u(rng) - 3.0),
               std::pow(10.0, 3.0 * u(rng) - 2.0)};
    s.phi = 0.35 * u(rng);
    s.frequencies[0] = std::pow(10.0, 8.0 * u(rng));
    s.frequencies[1] = std::pow(10.0, 8.0 * u(rng));
    s.angle = 90.0 * u(rng);
    return s;
}

// Every output of n samples.
struct Rows {
    std::vector<double> density, velocities, waves_velocity, waves_inverse_q;
    std::vector<std::complex<double>> stiffness;

    explicit Rows(std::size_t n)
        : density(n), velocities(3 * n * frequency_count), waves_velocity(3 * n * frequency_count),
          waves_inverse_q(3 * n * frequency_count), stiffness(36 * n * frequency_count) {}

    RowSink sink() {
        RowSink s;
        s.density = density.data();
        s.velocities = velocities.data();
        s.waves_velocity = waves_velocity.data();
        s.waves_inverse_q = waves_inverse_q.data();
        s.stiffness = stiffness.data();
        return s;
    }
};

// The samples through the lanes, in this order; returns the runner's count
// of samples left to the one-sample pipeline.
std::size_t run_lanes(const std::vector<Sample>& samples, Rows& rows) {
    LaneRunner runner(rows.sink(), frequency_count);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        runner.add(i, s.set, s.mineral, s.fluid, s.phi, s.frequencies, s.angle);
    }
    runner.flush();
    return runner.fallbacks();
}

// Outputs equal bit for bit; NaNs count as equal whatever their payload.
template <typename T>
bool same(const T* a, const T* b, std::size_t n) {
    const double* x = reinterpret_cast<const double*>(a);
    const double* y = reinterpret_cast<const double*>(b);
    for (std::size_t i = 0; i < n * sizeof(T) / sizeof(double); ++i)
        if (!(std::isnan(x[i]) && std::isnan(y[i])) && std::memcmp(&x[i], &y[i], sizeof(double)) != 0) return false;
    return true;
}

void expect_rows_equal(const Rows& a, std::size_t i, const Rows& b, std::size_t j, const char* what) {
    const std::size_t m = frequency_count;
    EXPECT_TRUE(same(&a.density[i], &b.density[j], 1)) << what << ": density";
    EXPECT_TRUE(same(&a.velocities[3 * m * i], &b.velocities[3 * m * j], 3 * m)) << what << ": velocities";
    EXPECT_TRUE(same(&a.waves_velocity[3 * m * i], &b.waves_velocity[3 * m * j], 3 * m)) << what << ": waves";
    EXPECT_TRUE(same(&a.waves_inverse_q[3 * m * i], &b.waves_inverse_q[3 * m * j], 3 * m)) << what << ": 1/Q";
    EXPECT_TRUE(same(&a.stiffness[36 * m * i], &b.stiffness[36 * m * j], 36 * m)) << what << ": stiffness";
}

std::vector<Sample> random_samples(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Sample> samples;
    for (std::size_t i = 0; i < n; ++i) samples.push_back(random_sample(rng));
    return samples;
}

// Runs the samples through the lanes and each one alone through the
// one-sample pipeline, and expects the same bits; returns the lanes' count of
// samples left to the one-sample pipeline.
std::size_t expect_lanes_equal_one_sample_pipeline(const std::vector<Sample>& samples) {
    Rows lanes(samples.size()), alone(samples.size());
    const std::size_t fallbacks = run_lanes(samples, lanes);
    SampleWorkspace ws;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        compute_sample_rows(s.set, s.mineral, s.fluid, s.phi, s.frequencies, frequency_count, s.angle, alone.sink(),
                            i, ws);
        expect_rows_equal(lanes, i, alone, i, "sample");
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "first difference at sample " << i;
            break;
        }
    }
    return fallbacks;
}

}  // namespace

TEST(Lanes, EverySampleEqualsTheOneSamplePipeline) {
    const std::vector<Sample> samples = random_samples(3000, 1);
    const std::size_t fallbacks = expect_lanes_equal_one_sample_pipeline(samples);
    // Prolate pores in connected families (their dry T-matrix is not
    // finite) leave the lanes; almost no other sample should.
    std::vector<Sample> ordinary;
    for (const Sample& s : samples) {
        bool prolate = false;
        for (double alpha : s.set.aspect_ratios) prolate = prolate || alpha > 1.0;
        if (!prolate) ordinary.push_back(s);
    }
    Rows ordinary_rows(ordinary.size());
    const std::size_t ordinary_fallbacks = run_lanes(ordinary, ordinary_rows);
    EXPECT_LT(ordinary_fallbacks, ordinary.size() / 100) << "of " << fallbacks << " in all";
}

TEST(Lanes, ExtremeAndNonFiniteInputsFollowTheOneSamplePipeline) {
    std::vector<Sample> samples = random_samples(400, 2);
    const double specials[] = {0.0, -0.0, -1e9, 1e-300, 1e300, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(), 5e-324};
    std::mt19937_64 rng(3);
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        Sample& s = samples[i];
        double* fields[] = {&s.mineral.bulk_modulus, &s.mineral.shear_modulus, &s.mineral.density,
                            &s.fluid.bulk_modulus, &s.fluid.density, &s.fluid.permeability,
                            &s.fluid.viscosity, &s.phi, &s.angle};
        *fields[rng() % 9] = specials[rng() % 8];
    }
    expect_lanes_equal_one_sample_pipeline(samples);
}

// One sample at every lane of a full block and in short tails, beside
// different neighbours each time.
TEST(Lanes, ResultsDoNotDependOnPositionNeighboursOrFill) {
    const std::vector<Sample> pool = random_samples(200, 4);
    const std::size_t lanes = lane_count();
    for (std::size_t probe : {0u, 7u, 31u}) {
        // The probe's set decides the block's structure: neighbours share it.
        std::vector<Sample> neighbours;
        for (const Sample& s : pool) {
            if (s.set.fractions.size() == pool[probe].set.fractions.size() &&
                s.set.orientation_mode == pool[probe].set.orientation_mode &&
                s.set.connectivity_mode == pool[probe].set.connectivity_mode)
                neighbours.push_back(s);
        }
        Rows reference(1);
        run_lanes({pool[probe]}, reference);
        for (std::size_t fill = 1; fill <= lanes; ++fill) {
            for (std::size_t position = 0; position < fill; ++position) {
                std::vector<Sample> block;
                for (std::size_t l = 0; l < fill; ++l)
                    block.push_back(l == position ? pool[probe] : neighbours[(l + 3 * fill + position) % neighbours.size()]);
                Rows rows(block.size());
                run_lanes(block, rows);
                expect_rows_equal(rows, position, reference, 0, "probe");
            }
        }
    }
}

TEST(Lanes, EveryInstructionSetGivesTheSameBits) {
    const std::vector<Sample> samples = random_samples(500, 5);
    const std::vector<long long> targets = lane_targets();
    ASSERT_FALSE(targets.empty());
    Rows first(samples.size());
    force_lane_target(targets[0]);
    run_lanes(samples, first);
    for (std::size_t t = 1; t < targets.size(); ++t) {
        force_lane_target(targets[t]);
        Rows rows(samples.size());
        run_lanes(samples, rows);
        SCOPED_TRACE(lane_target_name(targets[t]));
        for (std::size_t i = 0; i < samples.size(); ++i) expect_rows_equal(rows, i, first, i, "sample");
    }
    force_lane_target(0);
    std::printf("instruction sets compared:");
    for (long long t : targets) std::printf(" %s", lane_target_name(t));
    std::printf("; dispatched: %s, %zu lanes\n", lane_target_name(), lane_count());
}
