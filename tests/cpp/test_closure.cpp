#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stress/closure.hpp"

using namespace tmatrix;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double k_host = 70.8e9, mu_host = 30.3e9;  // calcite

struct PoreSets {
    std::vector<double> alpha, share, porosity;
    std::vector<std::uint8_t> closed;
    std::vector<double> closing;
};

PoreSets run(const std::vector<double>& dp, const std::vector<double>& porosity, const std::vector<double>& alpha,
        const std::vector<double>& share, bool per_sample) {
    const std::size_t n = dp.size();
    const std::size_t k = per_sample ? alpha.size() / n : alpha.size();
    const std::vector<double> bulk(n, k_host), shear(n, mu_host);
    ClosureInputs in;
    in.samples = n;
    in.families = k;
    in.stress_change = dp.data();
    in.bulk_modulus = bulk.data();
    in.shear_modulus = shear.data();
    in.porosity = porosity.data();
    in.aspect_ratios = alpha.data();
    in.aspect_ratio_stride = per_sample ? k : 0;
    in.fractions = share.data();
    in.fraction_stride = per_sample ? k : 0;
    PoreSets r{std::vector<double>(n * k), std::vector<double>(n * k), std::vector<double>(n),
          std::vector<std::uint8_t>(n * k), std::vector<double>(n * k)};
    closure_pore_sets(in, {r.alpha.data(), r.share.data(), r.porosity.data(), r.closed.data(), r.closing.data()});
    return r;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(ClosurePoreSets, AtTheReferenceStressTheSetIsUnchangedBitForBit) {
    // Fractions that do not add up to one, per-sample rows and one shared set.
    const std::vector<double> alpha{0.9, 0.1, 1e-3, 0.58, 0.027, 3e-4, 1.0, 0.3, 1e-2};
    const std::vector<double> share{0.7, 0.2, 0.013, 0.85, 0.15, 0.003, 0.333, 0.333, 0.333};
    const std::vector<double> porosity{0.1, 0.27, 0.03};
    for (bool per_sample : {true, false}) {
        const std::vector<double> a(alpha.begin(), per_sample ? alpha.end() : alpha.begin() + 3);
        const std::vector<double> f(share.begin(), per_sample ? share.end() : share.begin() + 3);
        const PoreSets r = run({0.0, 0.0, -0.0}, porosity, a, f, per_sample);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(same_bits(r.porosity[i], porosity[i])) << i;
            for (std::size_t j = 0; j < 3; ++j) {
                const std::size_t from = per_sample ? 3 * i + j : j;
                EXPECT_TRUE(same_bits(r.alpha[3 * i + j], a[from])) << i << " " << j;
                EXPECT_TRUE(same_bits(r.share[3 * i + j], f[from])) << i << " " << j;
                EXPECT_EQ(r.closed[3 * i + j], 0);
            }
        }
    }
}

TEST(ClosurePoreSets, ThinCrackLeavesAtWalshsPressureAndTakesItsVolume) {
    const double young = 9 * k_host * mu_host / (3 * k_host + mu_host);
    const double nu = (3 * k_host - 2 * mu_host) / (2 * (3 * k_host + mu_host));
    const double alpha = 1e-4;
    const double walsh = pi * young * alpha / (4 * (1 - nu * nu));
    const std::vector<double> dp{0.99 * walsh, 1.01 * walsh};
    const PoreSets r = run(dp, {0.2, 0.2}, {1.0, alpha}, {0.9, 0.1}, false);
    EXPECT_EQ(r.closed[1], 0);
    EXPECT_EQ(r.closed[3], 1);
    EXPECT_NEAR(r.closing[1], walsh, 3 * alpha * walsh);
    // Closed: the sphere alone, its volume down by 1/K + 3/(4 mu) per unit stress.
    const double sphere = 1.0 - (1.0 / k_host + 3.0 / (4.0 * mu_host)) * dp[1];
    EXPECT_NEAR(r.porosity[1], 0.2 * 0.9 * sphere, 1e-15);
    EXPECT_DOUBLE_EQ(r.share[2], 1.0);
    EXPECT_EQ(r.share[3], 0.0);
    EXPECT_EQ(r.alpha[3], alpha);  // a closed family keeps its reference aspect ratio
    // Open just below: narrowed to about 1 % of its aspect ratio, its volume with it.
    EXPECT_NEAR(r.alpha[1] / alpha, 0.01, 3 * alpha);
}

TEST(ClosurePoreSets, NaNInASampleStaysInThatSample) {
    const PoreSets r = run({1e6, std::nan(""), 1e6}, {0.2, 0.2, std::nan("")}, {0.9, 1e-3}, {0.9, 0.1}, false);
    EXPECT_FALSE(std::isnan(r.porosity[0]));
    EXPECT_TRUE(std::isnan(r.porosity[1]));
    EXPECT_TRUE(std::isnan(r.porosity[2]));
    EXPECT_FALSE(std::isnan(r.share[4]));
}
