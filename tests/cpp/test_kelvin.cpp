#include <gtest/gtest.h>

#include <cmath>

#include "tensor/kelvin.hpp"

using namespace tmatrix;

namespace {

KelvinMatrix only_entry(int i, int j, double value) {
    KelvinMatrix m = KelvinMatrix::Zero();
    m(i, j) = value;
    return m;
}

}  // namespace

TEST(IsotropicKelvin, HoldsLameParametersWithKelvinShear) {
    const KelvinMatrix c = isotropic_kelvin(3.0, 2.0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c(i, i), 7.0);
        EXPECT_EQ(c(i + 3, i + 3), 4.0);  // 2*mu, twice the Voigt value
        for (int j = 0; j < 3; ++j)
            if (i != j) {
                    EXPECT_EQ(c(i, j), 3.0);
                }
    }
    EXPECT_EQ(c(0, 3), 0.0);
    EXPECT_EQ(c(3, 4), 0.0);
}

TEST(IsotropicProjection, KeepsAnIsotropicTensor) {
    const KelvinMatrix c = isotropic_kelvin(5.5, 1.25);
    EXPECT_LT((isotropic_projection(c) - c).cwiseAbs().maxCoeff(), 1e-14);
}

// Only C11, C33, C12, C13 and C44 are read; every other entry projects to zero.
TEST(IsotropicProjection, IgnoresEntriesOutsideItsInputs) {
    const int ignored[][2] = {{5, 5}, {1, 1}, {1, 2}, {4, 4}, {1, 0}, {2, 0}, {2, 1}, {0, 3}, {3, 4}, {5, 0}};
    for (const auto& e : ignored) {
        const KelvinMatrix p = isotropic_projection(only_entry(e[0], e[1], 1.0));
        EXPECT_EQ(p, KelvinMatrix::Zero()) << "entry (" << e[0] << ", " << e[1] << ")";
    }
    EXPECT_EQ(isotropic_projection(KelvinMatrix::Zero()), KelvinMatrix::Zero());
}

TEST(IsotropicProjection, OfKelvinC44Alone) {
    // mu_iso = 6/30, lambda_iso = -2/15: the weights of the Kelvin shear value.
    const KelvinMatrix p = isotropic_projection(only_entry(3, 3, 1.0));
    EXPECT_NEAR(p(0, 0), 4.0 / 15.0, 1e-16);
    EXPECT_NEAR(p(2, 2), 4.0 / 15.0, 1e-16);
    EXPECT_NEAR(p(0, 1), -2.0 / 15.0, 1e-16);
    EXPECT_NEAR(p(2, 1), -2.0 / 15.0, 1e-16);
    EXPECT_NEAR(p(3, 3), 2.0 / 5.0, 1e-16);
    EXPECT_NEAR(p(5, 5), 2.0 / 5.0, 1e-16);
    EXPECT_EQ(p(0, 3), 0.0);
}

TEST(IsotropicProjection, AveragesATransverselyIsotropicTensor) {
    // Voigt average over orientations: the bulk part (2a + b + 2c + 4d)/9 is
    // kept, whatever the anisotropy.
    KelvinMatrix t = KelvinMatrix::Zero();
    const double a = 90, b = 60, c = 20, d = 15, e = 40;
    t << a, c, d, 0, 0, 0,  //
        c, a, d, 0, 0, 0,   //
        d, d, b, 0, 0, 0,   //
        0, 0, 0, e, 0, 0,   //
        0, 0, 0, 0, e, 0,   //
        0, 0, 0, 0, 0, a - c;
    const KelvinMatrix p = isotropic_projection(t);
    const double bulk = (2 * a + b + 2 * c + 4 * d) / 9.0;
    EXPECT_NEAR((p(0, 0) + 2 * p(0, 1)) / 3.0, bulk, 1e-12);
    EXPECT_NEAR(p(3, 3) / 2.0, (7 * a + 2 * b - 5 * c - 4 * d + 6 * e) / 30.0, 1e-12);
}

TEST(KelvinInverse, OfAnIsotropicTensor) {
    const double lambda = 4.0, mu = 3.0;
    const KelvinMatrix s = kelvin_inverse(isotropic_kelvin(lambda, mu));
    const double diag = (lambda + mu) / (mu * (3 * lambda + 2 * mu));
    const double off = -lambda / (2 * mu * (3 * lambda + 2 * mu));
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(s(i, i), diag, 1e-15);
        EXPECT_NEAR(s(i, (i + 1) % 3), off, 1e-15);
        EXPECT_NEAR(s(i + 3, i + 3), 1.0 / (2 * mu), 1e-15);
    }
    EXPECT_EQ(s(0, 4), 0.0);
}

TEST(KelvinInverse, SingularGivesNonFiniteWithoutThrowing) {
    const KelvinMatrix s = kelvin_inverse(isotropic_kelvin(4.0, 0.0));
    EXPECT_FALSE(s.allFinite());
}

TEST(CofactorInverse, RealAndComplexInvertAnUnsymmetricBlock) {
    Eigen::Matrix3d m;
    m << 4, 1, 2, 0.5, 3, -1, 2, 0.25, 5;
    EXPECT_LT((cofactor_inverse(m) * m - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-15);

    Eigen::Matrix3cd mc = m.cast<std::complex<double>>();
    mc(0, 1) = {1.0, 2.0};
    mc(2, 0) = {-0.5, 0.75};
    EXPECT_LT((cofactor_inverse(mc) * mc - Eigen::Matrix3cd::Identity()).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(CofactorInverse, SingularBlockGivesNonFinite) {
    Eigen::Matrix3d m;
    m << 1, 2, 3, 2, 4, 6, 0, 1, 1;
    EXPECT_FALSE(cofactor_inverse(m).allFinite());
}

// The fixed-size decomposition against a general-purpose one, on full and on
// TI-pattern matrices (which take the block fast path).
TEST(KelvinInverse, AgreesWithGeneralPurposeInverse) {
    KelvinMatrix full;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) full(i, j) = std::sin(1.0 + 7.0 * i + 3.0 * j) + (i == j ? 4.0 : 0.0);
    KelvinMatrix ti = KelvinMatrix::Zero();
    ti.topLeftCorner<3, 3>() << 1e-3, 9.0, 2.0, 4.0, 1.0, 8.0, 7.0, 3.0, 0.5;  // pivoting needed
    ti(3, 3) = 2.0;
    ti(4, 4) = -5.0;
    ti(5, 5) = 1e-9;
    for (const KelvinMatrix& m : {full, ti}) {
        const KelvinMatrix expected = m.partialPivLu().inverse();
        EXPECT_LT((kelvin_inverse(m) - expected).cwiseAbs().maxCoeff(), 1e-14 * expected.cwiseAbs().maxCoeff());
    }
    const KelvinMatrix inv = kelvin_inverse(ti);
    EXPECT_TRUE(has_ti_pattern(inv));
    EXPECT_EQ(inv(5, 5), 1.0 / 1e-9);
}
