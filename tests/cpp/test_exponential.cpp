#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "stress/exponential.hpp"

using namespace tmatrix;

namespace {

struct Sets {
    std::vector<double> alpha, share, porosity;
    std::vector<std::uint8_t> closed;
    std::vector<double> closing;
};

// The law's inputs over caller-owned columns, one reference set shared by every sample.
ExponentialInputs inputs(const std::vector<double>& dp, const std::vector<double>& decay,
                         const std::vector<double>& limit, const std::vector<double>& phi,
                         const std::vector<double>& alpha, const std::vector<double>& share) {
    ExponentialInputs in;
    in.samples = dp.size();
    in.families = alpha.size();
    in.stress_change = dp.data();
    in.decay_pressure = decay.data();
    in.compliant_aspect_ratio = limit.data();
    in.porosity = phi.data();
    in.aspect_ratios = alpha.data();
    in.fractions = share.data();
    return in;
}

// Three families shared by every sample: stiff 0.9, compliant 5e-3 and 1e-3.
Sets run(const std::vector<double>& dp, const std::vector<double>& decay, double compliant, double porosity) {
    const std::size_t n = dp.size(), k = 3;
    const std::vector<double> alpha{0.9, 5e-3, 1e-3}, share{0.9, 0.06, 0.04};
    const std::vector<double> limit(n, compliant), phi(n, porosity);
    Sets r{std::vector<double>(n * k), std::vector<double>(n * k), std::vector<double>(n),
           std::vector<std::uint8_t>(n * k), std::vector<double>(n * k)};
    exponential_pore_sets(inputs(dp, decay, limit, phi, alpha, share),
                          {r.alpha.data(), r.share.data(), r.porosity.data(), r.closed.data(), r.closing.data()});
    return r;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(ExponentialPoreSets, CompliantPorosityDecaysAndTheStiffPoresStay) {
    const double phi = 0.2, p_hat = 8e6;
    const Sets r = run({0.0, 5e6, 40e6, -3e6}, std::vector<double>(4, p_hat), 0.01, phi);
    for (std::size_t i = 0; i < 4; ++i) {
        const double dp = std::vector<double>{0.0, 5e6, 40e6, -3e6}[i];
        const double* f = &r.share[3 * i];
        // Porosity of each family: the stiff one unchanged, the compliant ones by exp(-dP / P_hat).
        EXPECT_NEAR(r.porosity[i] * f[0], phi * 0.9, 1e-15) << i;
        EXPECT_NEAR(r.porosity[i] * f[1], phi * 0.06 * std::exp(-dp / p_hat), 1e-16) << i;
        EXPECT_NEAR(r.porosity[i] * f[2], phi * 0.04 * std::exp(-dp / p_hat), 1e-16) << i;
        EXPECT_NEAR(f[0] + f[1] + f[2], 1.0, 1e-15) << i;
        for (std::size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(r.closed[3 * i + j], 0);
            EXPECT_TRUE(std::isinf(r.closing[3 * i + j]));
        }
    }
    // At the reference stress the set is the given one, bit for bit.
    EXPECT_TRUE(same_bits(r.porosity[0], phi));
    EXPECT_TRUE(same_bits(r.share[1], 0.06));
}

TEST(ExponentialPoreSets, TheCompliantLimitAndNanPerSample) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A limit below every aspect ratio leaves the set as it is.
    const Sets stiff = run({30e6}, {5e6}, 1e-4, 0.1);
    EXPECT_TRUE(same_bits(stiff.porosity[0], 0.1));
    // NaN in one sample's stress reaches only that sample.
    const Sets r = run({nan, 10e6}, {5e6, 5e6}, 0.01, 0.1);
    EXPECT_TRUE(std::isnan(r.porosity[0]));
    EXPECT_FALSE(std::isnan(r.porosity[1]));
    EXPECT_LT(r.porosity[1], 0.1);
}

TEST(ExponentialPoreSets, WritesOnlyWhatVariesWhenAskedSo) {
    const std::vector<double> dp{0.0, 12e6}, decay(2, 6e6), limit(2, 0.01), phi{0.2, 0.15};
    const std::vector<double> alpha{0.9, 1e-3}, share{0.97, 0.03};
    const ExponentialInputs in = inputs(dp, decay, limit, phi, alpha, share);
    std::vector<double> all_share(4), some_share(4), all_porosity(2), some_porosity(2), a(4), closing(4);
    std::vector<std::uint8_t> closed(4);
    exponential_pore_sets(in, {a.data(), all_share.data(), all_porosity.data(), closed.data(), closing.data()});
    exponential_pore_sets(in, {nullptr, some_share.data(), some_porosity.data(), nullptr, nullptr});
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(all_share[i], some_share[i])) << i;
    for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(same_bits(all_porosity[i], some_porosity[i])) << i;
}
