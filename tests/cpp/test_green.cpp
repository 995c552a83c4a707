#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tensor/green.hpp"

using namespace tmatrix;

namespace {

struct Host {
    double k, mu;
    TiTensor c0() const { return isotropic_ti(k - 2.0 * mu / 3.0, mu); }
    TiTensor s0() const { return ti_inverse(c0()); }
    // The Green's tensor as a 6x6 matrix.
    KelvinMatrix green(double alpha) const { return to_kelvin(spheroid_green_tensor(c0(), s0(), alpha)); }
};

const Host hosts[] = {{70.8e9, 30.3e9}, {37.0e9, 44.0e9}, {1.0, 0.2}};

double max_abs(const KelvinMatrix& m) { return m.cwiseAbs().maxCoeff(); }

}  // namespace

TEST(SpheroidGreenTensor, SphereClosedForm) {
    for (const Host& h : hosts) {
        const KelvinMatrix g = h.green(1.0);
        const double as = 1.0 / (3 * h.k + 4 * h.mu);
        const double bs = 3 * (h.k + 2 * h.mu) / (5 * h.mu * (3 * h.k + 4 * h.mu));
        const double tol = 1e-13 * bs;
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(g(i, i), -(as + 2 * bs) / 3, tol);
            for (int j = 0; j < 3; ++j)
                if (i != j) {
                    EXPECT_NEAR(g(i, j), -(as - bs) / 3, tol);
                }
            EXPECT_NEAR(g(i + 3, i + 3), -bs, tol);
        }
        EXPECT_EQ(g(0, 3), 0.0);
    }
}

TEST(SpheroidGreenTensor, CrackLimit) {
    for (const Host& h : hosts) {
        const KelvinMatrix c0 = to_kelvin(h.c0()), s0 = to_kelvin(h.s0());
        const KelvinMatrix g = h.green(0.0);
        const double scale = max_abs(g);
        EXPECT_NEAR(g(2, 2), -1.0 / c0(0, 0), 1e-13 * scale);
        EXPECT_NEAR(g(3, 3), -s0(3, 3), 1e-13 * scale);
        EXPECT_NEAR(g(4, 4), -s0(4, 4), 1e-13 * scale);
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(g(0, j), 0.0);
            EXPECT_EQ(g(1, j), 0.0);
        }
        EXPECT_EQ(g(5, 5), 0.0);
        EXPECT_NEAR(g(2, 0), 0.0, 1e-15 * scale);
        EXPECT_NEAR(g(2, 1), 0.0, 1e-15 * scale);
    }
}

TEST(SpheroidGreenTensor, ProlateAndNaNGiveZero) {
    const Host h = hosts[0];
    for (double alpha : {1.5, 1.0000001, 1e6, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(h.green(alpha), KelvinMatrix::Zero()) << alpha;
}

TEST(SpheroidGreenTensor, OblateIsSymmetricAndTransverselyIsotropic) {
    for (const Host& h : hosts) {
        for (double alpha : {0.9, 0.5, 0.1, 0.01}) {
            const KelvinMatrix g = h.green(alpha);
            const double tol = 1e-12 * max_abs(g);
            EXPECT_NEAR(g(0, 2), g(2, 0), tol) << alpha;
            EXPECT_NEAR(g(0, 1), g(1, 0), tol) << alpha;
            EXPECT_NEAR(g(0, 0), g(1, 1), tol) << alpha;
            EXPECT_NEAR(g(3, 3), g(4, 4), tol) << alpha;
            // In the TI pattern: C66 = C11 - C12 in Kelvin values.
            EXPECT_NEAR(g(5, 5), g(0, 0) - g(0, 1), tol) << alpha;
            EXPECT_NE(g(0, 0), g(2, 2));
            EXPECT_EQ(g(0, 3), 0.0);
            EXPECT_EQ(g(3, 5), 0.0);
        }
    }
}

TEST(EshelbyShape, SharedAspectRatioTermsGiveTheDirectComponentsBitForBit) {
    // Every branch: closed form, its border with the series, the series, the sphere.
    const double nus[] = {-0.2, 0.0, 0.17, 0.3125, 0.49};
    const double alphas[] = {1e-5, 0.01, 0.3, 0.9 - 1e-12, 0.9, 0.95, 1.0 - 1e-9, 1.0};
    auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (double alpha : alphas) {
        const tmatrix::EshelbyShape shape = tmatrix::eshelby_shape(alpha);
        for (double nu : nus) {
            const tmatrix::EshelbyComponents want =
                alpha == 1.0 ? tmatrix::sphere_eshelby(nu)
                : (1.0 - alpha < tmatrix::near_sphere_threshold) ? tmatrix::oblate_eshelby_near_sphere(alpha, nu)
                                                                 : tmatrix::oblate_eshelby_closed_form(alpha, nu);
            const tmatrix::EshelbyComponents got = tmatrix::eshelby_components(shape, nu);
            const double w[] = {want.s1111, want.s1122, want.s1133, want.s3311, want.s3333, want.s2323, want.s1212};
            const double g[] = {got.s1111, got.s1122, got.s1133, got.s3311, got.s3333, got.s2323, got.s1212};
            for (int i = 0; i < 7; ++i) EXPECT_TRUE(same(w[i], g[i])) << "alpha " << alpha << " nu " << nu << " " << i;
        }
    }
    for (double alpha : {0.0, -0.5, 1.5, std::nan("")})
        EXPECT_TRUE(std::isnan(tmatrix::eshelby_components(tmatrix::eshelby_shape(alpha), 0.25).s1111)) << alpha;
}
