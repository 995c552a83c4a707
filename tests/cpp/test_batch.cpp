// The batch core with a set of pore shapes per sample: every sample must give
// the bits it gives alone with its own set, and runs of samples with equal
// sets must keep the tensors cached for the first of them.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <vector>

#include "driver/batch.hpp"

using namespace tmatrix;

namespace {

constexpr std::size_t families = 3;

// Aspect-ratio and fraction rows. Rows 1 differ from rows 0 in the last
// family only, so that a comparison that stops short of it would miss them.
const double alpha_rows[][families] = {{0.9, 0.1, 0.01}, {0.9, 0.1, 0.02}, {0.5, 0.05, 0.003}};
const double fraction_rows[][families] = {{0.8, 0.19, 0.01}, {0.8, 0.19, 0.02}, {0.6, 0.3, 0.1}};

// One sample: which rows it takes and its connected and aligned shares.
struct Row {
    int alpha;
    int fractions;
    double connected;
    double aligned;
};

// Samples of one calcite host with brine, at porosities that change from
// sample to sample (they do not enter the cached tensors), with the rows
// and shares of `rows`.
struct Batch {
    std::vector<double> mineral, fluid, porosity, connected, aligned, angle, alpha, fractions;

    explicit Batch(const std::vector<Row>& rows) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            mineral.insert(mineral.end(), {70.8e9, 30.3e9, 2710.0});
            fluid.insert(fluid.end(), {2.7e9, 1050.0, 100.0, 1.0});
            porosity.push_back(0.05 + 0.02 * double(i % 7));
            connected.push_back(rows[i].connected);
            aligned.push_back(rows[i].aligned);
            angle.push_back(30.0);
            alpha.insert(alpha.end(), alpha_rows[rows[i].alpha], alpha_rows[rows[i].alpha] + families);
            fractions.insert(fractions.end(), fraction_rows[rows[i].fractions],
                             fraction_rows[rows[i].fractions] + families);
        }
    }

    std::size_t size() const { return porosity.size(); }

    // Samples [i, i + count).
    BatchSamples samples(std::size_t i, std::size_t count) const {
        BatchSamples s;
        s.count = count;
        s.mineral = mineral.data() + 3 * i;
        s.fluid = fluid.data() + 4 * i;
        s.porosity = porosity.data() + i;
        s.connected = connected.data() + i;
        s.aligned = aligned.data() + i;
        s.angle = angle.data() + i;
        return s;
    }
};

// Every output of `n` samples at `m` frequencies.
struct Outputs {
    std::vector<double> density, velocities, waves_velocity, waves_inverse_q;
    std::vector<std::complex<double>> stiffness;

    Outputs(std::size_t n, std::size_t m)
        : density(n), velocities(3 * n * m), waves_velocity(3 * n * m), waves_inverse_q(3 * n * m),
          stiffness(36 * n * m) {}

    BatchOutputs view() {
        return {density.data(), velocities.data(), waves_velocity.data(), waves_inverse_q.data(), stiffness.data()};
    }
};

template <typename T>
bool same_bits(const T* a, const T* b, std::size_t n) {
    return std::memcmp(a, b, n * sizeof(T)) == 0;
}

const double frequencies[] = {10.0, 1e5};  // [Hz]
constexpr std::size_t m = 2;

// Each sample of `out` against the sample computed alone, with its own rows
// as the one shared set of a batch of one.
void expect_each_sample_alone(const Batch& b, Outputs& out) {
    for (std::size_t i = 0; i < b.size(); ++i) {
        const PoreShapes own{b.alpha.data() + families * i, b.fractions.data() + families * i, families};
        Outputs alone(1, m);
        compute_batch(b.samples(i, 1), own, frequencies, m, 0, alone.view(), 1);
        EXPECT_TRUE(same_bits(&out.density[i], alone.density.data(), 1)) << "density of sample " << i;
        EXPECT_TRUE(same_bits(&out.velocities[3 * m * i], alone.velocities.data(), 3 * m)) << "sample " << i;
        EXPECT_TRUE(same_bits(&out.waves_velocity[3 * m * i], alone.waves_velocity.data(), 3 * m)) << "sample " << i;
        EXPECT_TRUE(same_bits(&out.waves_inverse_q[3 * m * i], alone.waves_inverse_q.data(), 3 * m))
            << "sample " << i;
        EXPECT_TRUE(same_bits(&out.stiffness[36 * m * i], alone.stiffness.data(), 36 * m)) << "sample " << i;
    }
}

// Runs of equal rows, changes in one family only, and shares that switch
// between isolated, mixed and aligned modes.
const std::vector<Row> mixed_rows = {
    {0, 0, 0.5, 0.25}, {0, 0, 0.5, 0.25}, {1, 0, 0.5, 0.25}, {1, 1, 0.5, 0.25}, {0, 1, 0.0, 0.0},
    {0, 0, 0.0, 0.0},  {2, 2, 1.0, 1.0},  {2, 2, 1.0, 1.0},  {0, 0, 0.5, 0.25}, {0, 2, 0.3, 0.7},
};

}  // namespace

// Aspect ratios per sample, fractions per sample, or both (the other one
// shared: row 0 for every sample), on one and on three threads.
TEST(BatchPerSampleSets, EverySampleEqualsItsOwnSetAlone) {
    struct Layout {
        bool alpha_per_sample;
        bool fractions_per_sample;
    };
    for (const Layout layout : {Layout{true, true}, Layout{true, false}, Layout{false, true}}) {
        std::vector<Row> rows = mixed_rows;
        for (Row& r : rows) {
            if (!layout.alpha_per_sample) r.alpha = 0;
            if (!layout.fractions_per_sample) r.fractions = 0;
        }
        const Batch b(rows);
        PoreShapes shapes{b.alpha.data(), b.fractions.data(), families};
        shapes.aspect_ratio_stride = layout.alpha_per_sample ? families : 0;
        shapes.fraction_stride = layout.fractions_per_sample ? families : 0;
        for (unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(testing::Message() << "aspect ratios per sample " << layout.alpha_per_sample
                                            << ", fractions per sample " << layout.fractions_per_sample << ", "
                                            << threads << " threads");
            Outputs out(b.size(), m);
            compute_batch(b.samples(0, b.size()), shapes, frequencies, m, 0, out.view(), threads);
            expect_each_sample_alone(b, out);
        }
    }
}

// The host, Green's and dry tensors of a block of lanes are computed once per
// run of blocks with the same hosts and the same aspect-ratio entries in
// every lane: a change of fractions or of the connected share alone keeps
// them, a change of any aspect ratio or of the orientation mode (which
// doubles the entries or not) does not. Each step below is one block.
TEST(BatchPerSampleSets, RunsOfEqualSetsKeepTheCachedTensors) {
    struct Step {
        Row row;
        bool new_tensors;
    };
    const std::vector<Step> steps = {
        {{0, 0, 0.5, 0.25}, true},   {{0, 0, 0.5, 0.25}, false},  // the same set
        {{0, 1, 0.5, 0.25}, false},                               // last fraction changed
        {{1, 1, 0.5, 0.25}, true},                                // last aspect ratio changed
        {{1, 1, 0.5, 0.25}, false},  {{0, 0, 0.5, 0.25}, true},   // back to the first set
        {{0, 0, 0.3, 0.25}, false},                               // connected share changed
        {{0, 0, 0.3, 0.6}, false},                                // aligned share changed, still mixed
        {{0, 0, 0.3, 1.0}, true},                                 // all aligned: entries no longer doubled
        {{0, 0, 0.3, 1.0}, false},
    };
    const std::size_t lanes = lane_count();
    std::vector<Row> rows;
    std::size_t expected = 0;
    for (const Step& s : steps) {
        rows.insert(rows.end(), lanes, s.row);
        expected += s.new_tensors ? 1 : 0;
    }
    const Batch b(rows);
    PoreShapes shapes{b.alpha.data(), b.fractions.data(), families};
    shapes.aspect_ratio_stride = shapes.fraction_stride = families;
    Outputs out(b.size(), m);
    LaneRunner runner(batch_rows(out.view()), m);
    compute_batch_range(b.samples(0, b.size()), shapes, frequencies, 0, 0, b.size(), runner);
    EXPECT_EQ(runner.blocks(), steps.size());
    EXPECT_EQ(runner.host_builds(), expected);
    EXPECT_EQ(runner.fallbacks(), 0u);
    expect_each_sample_alone(b, out);
}
