#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "stress/pore_compliance.hpp"

using namespace tmatrix;

namespace {

constexpr double pi = 3.14159265358979323846;

struct Host {
    double k, mu;
    double young() const { return 9.0 * k * mu / (3.0 * k + mu); }
    double poisson() const { return (3.0 * k - 2.0 * mu) / (2.0 * (3.0 * k + mu)); }
    // Opening compliance of a penny-shaped crack per unit aspect ratio: the
    // crack's volume change under a normal stress sigma is
    // 16 (1 - nu^2) a^3 sigma / (3 E) (Sneddon), over its volume 4 pi a^3 alpha / 3.
    double thin_crack() const { return 4.0 * (1.0 - poisson() * poisson()) / (pi * young()); }
};

// Calcite, quartz (Poisson's ratio near 0.07) and a soft host with nu near 0.45.
const Host hosts[] = {{70.8e9, 30.3e9}, {37.0e9, 44.0e9}, {20.0e9, 2.0e9}};

}  // namespace

TEST(SpheroidPoreCompliance, SphereHasThePoreStiffnessFourMuOverThree) {
    // A spherical cavity: dVp/(Vp dP) = 1/K + 1/K_phi with K_phi = 4 mu / 3.
    for (const Host& h : hosts) {
        const PoreCompliance c = spheroid_pore_compliance(1.0, h.k, h.mu);
        EXPECT_NEAR(c.volume, 1.0 / h.k + 3.0 / (4.0 * h.mu), 1e-13 * c.volume);
        EXPECT_NEAR(c.aspect, 0.0, 1e-13 * c.volume);
    }
}

TEST(SpheroidPoreCompliance, ThinCrackTendsToSneddonsOpening) {
    // alpha * compliance -> 4 (1 - nu^2) / (pi E), with an error of order alpha.
    for (const Host& h : hosts)
        for (double alpha : {1e-2, 1e-3, 1e-4, 1e-6}) {
            const PoreCompliance c = spheroid_pore_compliance(alpha, h.k, h.mu);
            EXPECT_NEAR(alpha * c.volume / h.thin_crack(), 1.0, 3.0 * alpha) << alpha;
            EXPECT_NEAR(alpha * c.aspect / h.thin_crack(), 1.0, 3.0 * alpha) << alpha;
        }
}

TEST(SpheroidPoreCompliance, ContinuousAcrossTheNearSphereSeries) {
    // The Eshelby components switch from the closed form to a series at
    // 1 - alpha = 0.1 and to the sphere at alpha = 1.
    for (const Host& h : hosts) {
        const PoreCompliance below = spheroid_pore_compliance(0.9 - 1e-9, h.k, h.mu);
        const PoreCompliance above = spheroid_pore_compliance(0.9 + 1e-9, h.k, h.mu);
        EXPECT_NEAR(below.volume, above.volume, 1e-7 * below.volume);
        EXPECT_NEAR(below.aspect, above.aspect, 1e-7 * below.volume);
        const PoreCompliance sphere = spheroid_pore_compliance(1.0, h.k, h.mu);
        const PoreCompliance near = spheroid_pore_compliance(1.0 - 1e-12, h.k, h.mu);
        EXPECT_NEAR(near.volume, sphere.volume, 1e-9 * sphere.volume);
    }
}

TEST(SpheroidPoreCompliance, FlatterPoresAreMoreCompliant) {
    for (const Host& h : hosts) {
        double previous = spheroid_pore_compliance(1.0, h.k, h.mu).volume;
        for (double alpha = 0.95; alpha > 1e-5; alpha *= 0.7) {
            const PoreCompliance c = spheroid_pore_compliance(alpha, h.k, h.mu);
            EXPECT_GT(c.volume, previous) << alpha;
            EXPECT_GT(c.aspect, 0.0) << alpha;
            previous = c.volume;
        }
    }
}

TEST(SpheroidPoreCompliance, OutOfRangeGivesNaN) {
    const double nan = std::nan("");
    const double cases[][3] = {{0.0, 70e9, 30e9}, {-0.1, 70e9, 30e9}, {1.5, 70e9, 30e9}, {nan, 70e9, 30e9},
                               {0.1, 0.0, 30e9},  {0.1, 70e9, -1.0},  {0.1, nan, 30e9},  {0.1, 70e9, INFINITY}};
    for (const auto& c : cases) {
        const PoreCompliance got = spheroid_pore_compliance(c[0], c[1], c[2]);
        EXPECT_TRUE(std::isnan(got.volume) && std::isnan(got.aspect)) << c[0] << " " << c[1] << " " << c[2];
    }
}

TEST(SpheroidPoreCompliance, BatchEqualsOneByOneWhateverRepeats) {
    // Runs of repeated inputs, more distinct ones than the batch remembers, and NaN.
    std::vector<double> alpha, k, mu;
    for (int i = 0; i < 40; ++i) {
        alpha.push_back(i % 3 == 0 ? 0.9 : i % 3 == 1 ? 1e-3 : (i % 11) * 0.01 + 1e-4);
        k.push_back(i < 20 ? 70.8e9 : 37e9 + i * 1e8);
        mu.push_back(i == 25 ? std::nan("") : 30e9);
    }
    std::vector<double> volume(alpha.size()), aspect(alpha.size());
    spheroid_pore_compliances(alpha.data(), k.data(), mu.data(), alpha.size(), volume.data(), aspect.data());
    for (std::size_t i = 0; i < alpha.size(); ++i) {
        const PoreCompliance one = spheroid_pore_compliance(alpha[i], k[i], mu[i]);
        EXPECT_TRUE(std::memcmp(&one.volume, &volume[i], sizeof(double)) == 0) << i;
        EXPECT_TRUE(std::memcmp(&one.aspect, &aspect[i], sizeof(double)) == 0) << i;
    }
}
